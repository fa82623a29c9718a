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

PELX_END_EXPORTS

namespace pelx {

inline bool connectsWithKey(const SESSION_INFO& session) {
    return session.device_auth_type == AUTHENTICATE_BY_KEY;
}

/// Fills a message's field with the first of this node's addresses.
void copyLocalAddresses(std::span<sockaddr_in> field);

}  // namespace pelx
