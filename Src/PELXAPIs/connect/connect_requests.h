// Writes the requests with which a client asks a P2P server about a device, and for a way to it.
// They send on the calling thread, under any of the core's locks.
#pragma once

#include "session/session_record.h"

PELX_BEGIN_EXPORTS

// Both answer the bytes sent, or 0. Over TCP the address is ignored.
int32_t _PELX_SendPreCheck1(TConnection* connection, const pelx_ip_addr& server, const char* uid);
int32_t _PELX_SendPreCheck2(TConnection* connection, const pelx_ip_addr& server, const char* uid,
                            uint32_t resendTime, const char* key);

/// Over the shared socket, in the form that a server of this protocol version reads, and usually once more
/// to one of its extended ports. The caller holds gSessionLock.
void _PELX_SendP2PRequest(const SESSION_INFO& session, const pelx_ip_addr& server, uint8_t serverVersion);

/// What a relay request names besides the device: the session, how long the relay is to try, and the
/// port and key that the device is asked with (neither when the port is 0 and the key is not valid).
struct RelayAsk {
    const char* uid;
    ClientRandomID id;
    uint8_t pathVersion;
    uint16_t pelxPort;
    const char* key;  ///< PELX_AUTH_KEY_LENGTH bytes, with no terminator.
};

// Both ask a server to relay the session, and answer the bytes sent, or 0. Over TCP the address is
// ignored. The caller holds gSessionLock: a peer older than the long random ID can take one relayed
// session with a device only, so none is asked for while one is connected.
int32_t _PELX_SendRLYRequest(TConnection* connection, const pelx_ip_addr& server, const RelayAsk& ask,
                             uint32_t timeoutMs);
int32_t _PELX_SendRLYRequest3(TConnection* connection, const pelx_ip_addr& server, const RelayAsk& ask,
                              uint32_t timeoutSec, uint32_t wakeupTimeoutSec);

PELX_END_EXPORTS

namespace pelx {

/// The ask of a connect, with the input's port and key.
RelayAsk relayAskOf(const SESSION_INFO& session);

inline bool connectsWithKey(const SESSION_INFO& session) {
    return session.device_auth_type == AUTHENTICATE_BY_KEY;
}

/// Fills a message's field with the first of this node's addresses.
void copyLocalAddresses(std::span<sockaddr_in> field);

}  // namespace pelx
