// Turns what the core's sockets receive into checked, descrambled packets for the dispatcher.
// Runs on the receive thread, and allocates nothing.
#pragma once

#include "TConnection.h"

PELX_BEGIN_EXPORTS

/// The receive callback of every UDP socket. A datagram is exactly one packet, or is dropped.
void P2PConnectionRecvCallback(TConnection* pConn, const char* fromIPAddr, uint16_t fromPort, char* message,
                               int32_t msgSize, void* userData);

/// The receive callback of every TCP connection. It dispatches the whole packets, skips what cannot begin
/// one, and leaves an unfinished packet in the connection's buffer.
void P2PTCPConnectionRecvCallback(TConnection* pConn, const char* fromIPAddr, uint16_t fromPort,
                                  char* message, int32_t msgSize, void* userData);

PELX_END_EXPORTS
