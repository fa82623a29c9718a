// A session's TCP connections to its masters, for networks that let no UDP through. Every function takes the
// ControlLock; the outcome of each attempt arrives on the receive thread.
#pragma once

#include "session/session_table.h"

PELX_BEGIN_EXPORTS

/// Starts a connection to every master, in place of those that the session has. 0 unless every attempt
/// failed at once.
terror_t PELX_TcpConnectToMasterTryPort(SESSION_INFO& session);

/// The same, and waits until one master is connected (0) or none can be (PELX_ER_FAIL). No lock may be held.
int32_t PELX_TcpConnectToMaster(SESSION_INFO& session);

/// The same, but a task of the session watches the attempts. 0 or a negative code.
int32_t PELX_TcpConnectToMasterNB(SESSION_INFO& session);

void PELX_TcpConnectToMasterTryPortSetupSuccCB(TConnection* connection, void* session);
void PELX_TcpConnectToMasterTryPortSetupFailCB(TConnection* connection, connErr_t error, void* session);

void CloseAllTcpMasterConnections(SESSION_INFO& session);
void CloseAllTcpServerConnections(SESSION_INFO& session);

PELX_END_EXPORTS

namespace pelx {

/// The connection to that master once it is up, else null. The caller holds gSessionLock.
inline TConnection* masterConnection(const SESSION_INFO& session, size_t index) {
    return session.bTcpMasterStatus[index] == kMasterConnected ? session.TcpMasterConn[index].get() : nullptr;
}

}  // namespace pelx
