// The one way out for the core's packets: scrambled, and sent on the calling thread without waiting.
// Any of the core's locks may be held.
#pragma once

#include "TConnection.h"
#include "bytes.h"
#include "transport/sockets.h"
#include "wire/address.h"
#include "wire/header.h"

PELX_BEGIN_EXPORTS

/// Sends a whole packet. The bytes that were sent, 0 when the send failed, or -TERROR_EAFNOSUPPORT for an
/// IPv6 address.
int32_t pelx_SendMessage(TConnection* pConn, char* buf, int32_t size, const char* ip, uint16_t port,
                         int32_t flag, bool isTCPSkt);

/// Sends a whole packet to every local network, at a port in host order, as broadcastPacket() does.
void Broadcast_Message_By_Netmask(TConnection* conn, char* buf, int32_t size, uint16_t DestPort,
                                  int32_t flag);

PELX_END_EXPORTS

namespace pelx {

/// Sends the header, with the body's length filled in, and the body. The bytes that were sent; 0 when the
/// send failed or the connection is null; -TERROR_EAFNOSUPPORT when the address is not IPv4, which no socket
/// of the core reaches. A TCP connection ignores the address.
int32_t sendPacket(TConnection* connection, const pelx_ip_addr& to, PELX_HEADER header, Bytes body);

/// A send's result as a public call gives it: the application knows no code of the platform's family.
inline int32_t publicSendResult(int32_t sent) {
    return sent == -TERROR_EAFNOSUPPORT ? PELX_ER_NOT_SUPPORT : sent;
}

/// Sends as sendPacket does, to every local network. The networks are those of the last second, or of the
/// last call to forgetBroadcastNetworks().
void broadcastPacket(TConnection* connection, uint16_t hostPort, const PELX_HEADER& header, Bytes body);

/// Has the next broadcast read the interfaces again.
void forgetBroadcastNetworks();

// These two use the shared UDP socket.

inline int32_t sendShared(const pelx_ip_addr& to, const PELX_HEADER& header, Bytes body) {
    return sendPacket(sharedConnection(), to, header, body);
}

inline void broadcastShared(uint16_t hostPort, const PELX_HEADER& header, Bytes body) {
    broadcastPacket(sharedConnection(), hostPort, header, body);
}

}  // namespace pelx
