// Between a server connection and its AV index: the callbacks that the connection calls, which reach the
// application's callbacks kept by the index, and the send functions handed to the application, which
// reach the connection through the index. The read thread, and any thread for the send functions.
#pragma once

#include <cstdint>

#include "connection/av_conn.h"
#include "pelx/export.h"

namespace pelx::av {

/// Keeps the application's callbacks with the index that a server start took.
void keepRequestCallbacks(int32_t index, const AvIndexRequests& requests);

/// The connection's callbacks: an adapter for each kind that the application gave, and the JSON one always.
AvRequestCallbacks requestAdapters(const AvIndexRequests& requests);

}  // namespace pelx::av

PELX_BEGIN_EXPORTS

int32_t AvTokenRequestMediate(IVemroAV* av, const char* identity, const char* description, char* token,
                              uint32_t size);
int32_t AvTokenDeleteMediate(IVemroAV* av, const char* identity);
void AvIdentityArrayRequestMediate(IVemroAV* av, IVemroAvServSendIdentityArray send);
void AvAbilityRequestMediate(IVemroAV* av, IVemroAvServerSendAbility send);
/// 0 when the application accepts; AV_ER_SESSION_CLOSE_BY_REMOTE without an index, AV_ER_REQUEST_NOT_HANDLED
/// without a callback, AV_ER_WRONG_VIEWACC when it refuses.
int32_t AvChangePasswordRequestMediate(IVemroAV* av, const char* account, const char* old_password,
                                       const char* new_password, const char* new_key);
/// 0 when answered; AV_ER_NOT_SUPPORTED, with nothing sent, for a function that nobody handles.
int32_t AvJsonRequestMediate(IVemroAV* av, const char* json_request, IVemroAvJsonSendResponse send_response);

// The send functions that the application receives.
int32_t avServSendIdentityArrayMediate(int32_t av_index, const AvIdentity* identities,
                                       uint32_t identity_count, int32_t status_code);
int32_t avServSendAbilityMediate(int32_t av_index, const uint8_t* ability, uint32_t ability_size);
int32_t avSendJsonResponseMediate(int32_t av_index, const char* json);

PELX_END_EXPORTS
