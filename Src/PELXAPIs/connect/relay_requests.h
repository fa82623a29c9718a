// Writes the requests with which a client asks a P2P server for a relay, and then for the relayed session's
// information. They send on the calling thread, on the connection given: the shared socket or a TCP
// connection to the server, whose address then only serves the log. The callers hold gSessionLock.
#pragma once

#include "session/session_record.h"

PELX_BEGIN_EXPORTS

/// With the time-out in milliseconds. The bytes sent, or 0.
int32_t _PELX_SendRLYRequest(TConnection* connection, const pelx_ip_addr& server, const char* uid,
                             const ClientRandomID& id, uint32_t timeoutMs, uint8_t pathVersion,
                             uint16_t pelxPort, const char* key);

/// For servers that can wake the device, with both time-outs in seconds.
int32_t _PELX_SendRLYRequest3(TConnection* connection, const pelx_ip_addr& server, const char* uid,
                              const ClientRandomID& id, uint32_t timeoutSec, uint32_t wakeupTimeoutSec,
                              uint8_t pathVersion, uint16_t pelxPort, const char* key);

/// `chosen` tells the server that it is the session's relay.
int32_t _PELX_Send_RLY_Session_Info_Request(TConnection* connection, const pelx_ip_addr& server,
                                            const char* uid, const ClientRandomID& id, bool chosen,
                                            uint8_t pathVersion);

PELX_END_EXPORTS
