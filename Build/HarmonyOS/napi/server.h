// The AV server's start and stop for script, and the callbacks through which the server asks script
// functions for passwords, tokens and request answers. Raised on the starting thread or on the
// connection's read thread; every script call runs on the script thread.
#ifndef PELX_NAPI_SERVER_H
#define PELX_NAPI_SERVER_H

#include "script_api.h"

namespace pelx::napi {

napi_value AvServStartEx(napi_env env, napi_callback_info info);
napi_value AvServStop(napi_env env, napi_callback_info info);

}  // namespace pelx::napi

#endif
