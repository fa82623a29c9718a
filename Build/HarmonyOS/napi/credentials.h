// The DTLS credentials that the tunnel agent's connects and the RDT client's create ask of a script
// function. Raised on the thread that called the method, which is the script thread.
#ifndef PELX_NAPI_CREDENTIALS_H
#define PELX_NAPI_CREDENTIALS_H

#include "script_api.h"

namespace pelx::napi {

napi_value TunnelConnectEx(napi_env env, napi_callback_info info);
napi_value TunnelAttachConnectEx(napi_env env, napi_callback_info info);
napi_value TunnelConnectParallelEx(napi_env env, napi_callback_info info);
napi_value RdtClientCreate(napi_env env, napi_callback_info info);

}  // namespace pelx::napi

#endif
