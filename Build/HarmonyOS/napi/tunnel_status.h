// The tunnel agent's session status, reported to a script function. Raised on the tunnel's status
// threads; the script function runs on the script thread.
#ifndef PELX_NAPI_TUNNEL_STATUS_H
#define PELX_NAPI_TUNNEL_STATUS_H

#include "script_api.h"

namespace pelx::napi {

napi_value TunnelGetStatus(napi_env env, napi_callback_info info);
napi_value TunnelAgentDeInitialize(napi_env env, napi_callback_info info);

}  // namespace pelx::napi

#endif
