// Tells the P2P servers how a connect ended. Each report is sent once, and nothing answers it.
// The callers hold gSessionLock.
#pragma once

#include "session/session_record.h"
#include "wire/report_messages.h"

PELX_BEGIN_EXPORTS

/// To every server of protocol 12 or later. `mode` is a pelxConnectMode_e or pelx::kReportNoMode, and `relay`
/// is null without one. With `tryTcp` a server that has a TCP connection is told over that.
void SendConnectResult(const SESSION_INFO& session, int32_t result, int32_t mode, const pelx_ip_addr* relay,
                       bool tryTcp);

/// To the relay in use or the first server that answered, if it is too old for the report above.
void SendConnectSuccess(const SESSION_INFO& session);

/// The bytes sent, or 0.
int32_t _PELX_SendConnectSuccess(TConnection* connection, const CONNECT_SUCCESS& body,
                                 const pelx_ip_addr& server);

PELX_END_EXPORTS
