// Opens a connection's socket and gives it its options, on the thread that creates or sets up the connection.
#pragma once

#include "connection.h"

namespace pelx {

terror_t openSocket(connectionPriv_t& connection);

/// Lets other sockets bind the same port, as far as the connection's options say. A TCP socket gets this when
/// it is opened, a UDP socket from its setup.
terror_t allowPortSharing(const connectionPriv_t& connection);

bool setSocketOption(int socket, int level, int option, int value);

}  // namespace pelx
