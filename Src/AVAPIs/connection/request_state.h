// The requests of a connection that wait for their answers, the serials on both sides, and the request
// callbacks that a server start gives its connection and its AV index. The list and the serials are
// guarded by the connection lock; the index's callbacks by its entry's lock.
#pragma once

#include <cstdint>

#include "fifo/packet_fifo.h"
#include "pelx/av.h"

struct IVemroAV;

// What a server connection calls on its read thread for each request kind. The send functions answer
// later, from any thread.
using IVemroAvServSendIdentityArray = int32_t (*)(IVemroAV* av, const AvIdentity* identities, uint32_t count,
                                                  int32_t status_code);
using IVemroAvServerSendAbility = int32_t (*)(IVemroAV* av, const uint8_t* ability, uint32_t size);
using IVemroAvJsonSendResponse = int32_t (*)(IVemroAV* av, const char* json);

using IVemroAvTokenRequestCallback = int32_t (*)(IVemroAV* av, const char* identity, const char* description,
                                                 char* token, uint32_t size);
using IVemroAvTokenDeleteCallback = int32_t (*)(IVemroAV* av, const char* identity);
using IVemroAvAvIdentityArrayRequestCallback = void (*)(IVemroAV* av, IVemroAvServSendIdentityArray send);
using IVemroAvAbilityRequestCallback = void (*)(IVemroAV* av, IVemroAvServerSendAbility send);
using IVemroAvChangePasswordRequestCallback = int32_t (*)(IVemroAV* av, const char* account,
                                                          const char* old_password, const char* new_password,
                                                          const char* new_key);
using IVemroAvJsonRequestCallback = int32_t (*)(IVemroAV* av, const char* json_request,
                                                IVemroAvJsonSendResponse send);

namespace pelx::av {

struct AvRequestState {
    packet_fifo_t* m_pSBlockFIFORequestList = nullptr;
    uint32_t request_serial = 0;
    uint32_t remote_request_serial = 0;
};

/// A server connection's callbacks; null on a client, and for each kind the application left out.
struct AvRequestCallbacks {
    IVemroAvTokenRequestCallback token_request_callback = nullptr;
    IVemroAvTokenDeleteCallback token_delete_callback = nullptr;
    IVemroAvAvIdentityArrayRequestCallback identity_array_request_callback = nullptr;
    IVemroAvAbilityRequestCallback ability_request_callback = nullptr;
    IVemroAvChangePasswordRequestCallback change_password_request_callback = nullptr;
    IVemroAvJsonRequestCallback json_request_callback = nullptr;
};

/// What an AV index keeps of the application's request callbacks, and the send functions of the latest
/// deferred requests.
struct AvIndexRequests {
    avTokenRequestFn token_request_func = nullptr;
    avTokenDeleteFn token_delete_func = nullptr;
    avIdentityArrayRequestFn identity_array_request_func = nullptr;
    IVemroAvServSendIdentityArray av_send_identity_array = nullptr;
    avAbilityRequestFn ability_request_func = nullptr;
    IVemroAvServerSendAbility send_ability = nullptr;
    avChangePasswordRequestFn change_password_request_func = nullptr;
    avRecvJSONCtrlRequestFn json_request_func = nullptr;
    IVemroAvJsonSendResponse send_json_response = nullptr;
};

}  // namespace pelx::av
