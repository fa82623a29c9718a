// The TCP server side, on the manager's thread. A server with an accept callback hands each peer to a new
// connection; one without serves a single peer itself until it is reset.
#pragma once

#include "connection.h"

PELX_BEGIN_EXPORTS

/// The accepted socket, or a negative code. `accepted` gets the new connection, if one was made, with the
/// reference that is to be the manager's.
int32_t LinuxTConnection_acceptTCPconnection(TConnection* server, TConnection** accepted);

PELX_END_EXPORTS

namespace pelx {

inline constexpr uint32_t kListenerRestMs = 100;

/// A peer that could not be accepted, as for want of a descriptor, keeps the listening socket readable. So
/// that the thread does not spin, the socket goes unwatched for a while.
void restListener(connectionPriv_t& server);

/// Watches the resting listeners again once their time is up.
void resumeListeners(connManagerPriv_s& manager);

/// Drops the peer that the server itself serves, if any.
void listenAgain(connectionPriv_t& server);

}  // namespace pelx
