// The binding's state between calls: the saved script environment and the AV state with its tables of
// references, one slot an AV index. Read and written on the script thread only.
#ifndef PELX_NAPI_STATE_H
#define PELX_NAPI_STATE_H

#include <cstdint>

#include "script_api.h"

namespace pelx::napi {

/// The environment that callbacks call into; a later initialise replaces it.
void SaveEnvironment(napi_env env);
napi_env SavedEnvironment();

/// Prepares the AV state for `slots` AV indices, all slots empty.
void PrepareAvState(napi_env env, int32_t slots);
/// Releases every reference the tables hold, the tables and the saved environment.
void ReleaseAvState();
bool AvStatePrepared();
/// The request kinds whose script functions a server start keeps for its AV index.
enum RequestTable {
    kTokenRequest,
    kTokenDelete,
    kIdentityArrayRequest,
    kAbilityRequest,
    kChangePasswordRequest,
    kJsonRequest,
    kRequestTables,
};

/// The slot's function, or null outside the tables or without the AV state.
napi_ref RequestFunction(RequestTable table, int32_t av_index);
/// Fills a slot of an index within the tables; a reference for another index is released.
void KeepRequestFunction(napi_env env, RequestTable table, int32_t av_index, napi_ref function);

/// Whether the index belongs to a server that the script started, whose requests call into script.
bool ServesRequests(int32_t av_index);
void MarkServer(int32_t av_index);

/// Empties the slots of one AV index; an index outside the tables touches nothing. With `still_serving`
/// the index stays a server's, for a stop that has not ended yet.
void ReleaseAvSlot(int32_t av_index, bool still_serving = false);

}  // namespace pelx::napi

#endif
