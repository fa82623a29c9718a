// Binding, listening and connecting, on the caller's thread; and the end of a TCP connect, on the manager's.
#pragma once

#include "connection.h"

PELX_BEGIN_EXPORTS

/// For a connecting socket that became writable. Calls the success callback or begins the TLS handshake;
/// reporting a failure is left to the caller.
terror_t LinuxTConnection_connectedReadyToSend(TConnection* connection);

PELX_END_EXPORTS
