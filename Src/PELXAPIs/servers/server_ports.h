// The ports on which masters and P2P servers are reached, besides the one that they are listed with.
// Any thread may call.
#pragma once

#include <iterator>

#include "wire/address.h"

PELX_BEGIN_EXPORTS

/// In host order.
extern const uint16_t gTcpTryPort[5];

PELX_END_EXPORTS

namespace pelx {

/// The server at the TCP port for this position. Neighbours get different ports, so that a firewall which
/// lets only one through still leaves a server: `withTcpPort(server, start + index)`.
inline pelx_ip_addr withTcpPort(const pelx_ip_addr& server, size_t position) {
    return withHostPort(server, gTcpTryPort[position % std::size(gTcpTryPort)]);
}

/// The position at which a walk over P2P servers begins. One over masters begins at 0.
size_t randomTcpPortStart();

/// The server at another of its 300 extended ports, where it sees how our NAT maps a new destination.
/// Takes gVPGServerListLock, and counts __nP2PServerPortExtend up.
pelx_ip_addr nextExtendedPort(const pelx_ip_addr& server);

}  // namespace pelx
