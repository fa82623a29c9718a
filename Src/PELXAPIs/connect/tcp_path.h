// The TCP path of a client connect, for networks that let no UDP through: connections to the masters and to
// the device's servers, the device query and the precheck over them, then the TCP relay. Two tasks of the
// session walk it on "pelx_taskmgr"; setup callbacks and answers move it on "pelx_conn_hdlr". The callers of
// the starters hold the ControlLock.
#pragma once

#include "session/session_record.h"

PELX_BEGIN_EXPORTS

/// Starts the walk at TCP_CONN_START, or at TCP_QUERY_DEVICE_R_RECIEVED when the device's server list is
/// known. 0, or PELX_ER_TASK_CREATE_FAILED; nothing at all with the connection option IsServer.
int32_t _TcpConnectStart(SESSION_INFO& session, TCPConnectState from);

/// Asks every server that answered, or at least is connected, for a relay, and takes the first that is
/// ready as the session's TCP relay. 0, or PELX_ER_FAIL.
int32_t _TcpRelayRequestStart(SESSION_INFO& session);

/// Ends every server connection but the one that carries the session.
void CloseUnusedTcpServerConnections(SESSION_INFO& session);

void _TcpConnectMasterSetupSuccCB(TConnection* connection, void* session);
void _TcpConnectMasterSetupFailCB(TConnection* connection, connErr_t error, void* session);
void _TcpConnectServerSetupSuccCB(TConnection* connection, void* session);
void _TcpConnectServerSetupFailCB(TConnection* connection, connErr_t error, void* session);

/// A server connection that ends after it was set up.
void _TcpServerConnectionErrorCB(TConnection* connection, connErr_t error, void* session);

PELX_END_EXPORTS

namespace pelx {

/// Every step of the path gives up after this long.
inline constexpr uint32_t kTcpStepBudgetMs = 60000;

}  // namespace pelx
