// TLS with a pre-shared key on a TCP connection. The manager's thread runs the handshakes and key callbacks.
#pragma once

#include "connection.h"

namespace pelx {

/// Does nothing without the option.
terror_t makeTlsContext(connectionPriv_t& connection);

/// Gives a client or a server a session on the socket.
terror_t beginTlsSession(connectionPriv_t& connection, int socket);

/// 0 while all is well. The step that completes the handshake connects and calls the success callback.
terror_t stepTlsHandshake(connectionPriv_t& connection);

}  // namespace pelx
