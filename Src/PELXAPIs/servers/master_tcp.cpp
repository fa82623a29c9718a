#include "servers/master_tcp.h"

#include <optional>

#include "connect/decisions.h"
#include "core/core_log.h"
#include "core/running.h"
#include "servers/hello.h"
#include "servers/master_query.h"
#include "servers/server_ports.h"
#include "transport/sockets.h"

using namespace pelx;

namespace {

constexpr TaskPlan kCheckPlan{SESSION_TASK_TCP_CONNECT, 30, 30'000};

/// Ends the attempt that this connection stands for, and answers its master. None when the session has let go
/// of the connection meanwhile: the slot may be another's by now.
std::optional<size_t> endAttempt(SESSION_INFO& session, const TConnection* connection) {
    for (size_t index = 0; index < kMaxMasters; ++index) {
        if (session.TcpMasterConn[index].get() != connection) continue;
        --session.TcpConnectedMasterThreadExitCnt;
        gProgress.notify();
        return index;
    }
    return std::nullopt;
}

void forgetAttempts(SESSION_INFO& session) {
    for (ConnectionRef& connection : session.TcpMasterConn) retireConnection(connection);
    std::fill_n(session.bTcpMasterStatus, kMaxMasters, kMasterNotConnected);
    session.TcpConnectedMasterCnt = 0;
    session.TcpConnectedMasterThreadExitCnt = 0;
    session.bMasterTCPClosed = false;
}

/// Whether a master is connected; nothing while that is still open. A stopped connect gives up.
std::optional<bool> reachedMaster(SESSION_INFO& session) {
    if (session.TcpConnectedMasterCnt > 0) {
        LOG_D("[PELX_TcpConnectToMasterTryPort] OK @@");
        return true;
    }
    if (session.TcpConnectedMasterThreadExitCnt > 0) {
        if (coreRunning() && _IsStopSearchDevice(session) == 0) return std::nullopt;
        LOG_D("[PELX_TcpConnectToMaster] be stopped, exitCnt[%d]", session.TcpConnectedMasterThreadExitCnt);
        CloseAllTcpMasterConnections(session);
    }
    LOG_E("[PELX_TcpConnectToMasterTryPort] Failed @@");
    return false;
}

TaskVerdict checkTcpToMasterRoutine(SESSION_INFO& session, Tick /*tick*/) {
    if (!reachedMaster(session).has_value()) return TaskVerdict::kGoOn;
    SessionTaskCleanNodesWithType(session.sTaskList, SESSION_TASK_TCP_CONNECT);
    return TaskVerdict::kDone;
}

}  // namespace

terror_t PELX_TcpConnectToMasterTryPort(SESSION_INFO& session) {
    const ControlLock lock;
    if (connectionManager() == nullptr) {
        LOG_E("connection manager is not created.");
        LOG_FAILED_CALL(-TERROR_ENOREADY);
        return 0;
    }

    forgetAttempts(session);
    bool refused = false;
    forEachMaster(session, [&](size_t index, const MasterAddr& master) {
        const pelx_ip_addr target = withTcpPort(master, index);
        LOG_D("@[PELX_Query_Master_TCP] Start TCP connect to master, addr[%s] port[%d]",
              AddressText(target).c_str(), target.hostPort());
        ConnectionRef& connection = session.TcpMasterConn[index];
        connection = openServerConnection(target, PELX_TcpConnectToMasterTryPortSetupSuccCB,
                                          PELX_TcpConnectToMasterTryPortSetupFailCB, &session);
        if (connection != nullptr) ++session.TcpConnectedMasterThreadExitCnt;
        refused = refused || connection == nullptr;
    });
    return refused && session.TcpConnectedMasterThreadExitCnt == 0 ? -TERROR_ENORESOURCE : 0;
}

int32_t PELX_TcpConnectToMaster(SESSION_INFO& session) {
    const uint32_t generation = session.generation;
    if (PELX_TcpConnectToMasterTryPort(session) != 0) return PELX_ER_FAIL;

    std::optional<bool> reached;
    gProgress.waitUntil(Deadline::never(), [&] {
        const ControlLock lock;
        reached = session.generation == generation ? reachedMaster(session) : false;
        return reached.has_value();
    });
    return reached.value_or(false) ? PELX_ER_NoERROR : PELX_ER_FAIL;
}

int32_t PELX_TcpConnectToMasterNB(SESSION_INFO& session) {
    const ControlLock lock;
    if (const terror_t result = PELX_TcpConnectToMasterTryPort(session); result < 0) {
        LOG_FAILED_CALL(result);
        return result;
    }
    if (startSessionTask<checkTcpToMasterRoutine>(session, kCheckPlan)) return PELX_ER_NoERROR;
    LOG_E("Create task for checking TCP connection to Master failed");
    LOG_FAILED_CALL(-TERROR_ENORESOURCE);
    return PELX_ER_CONNECTION_MANAGER_FAILED;
}

void PELX_TcpConnectToMasterTryPortSetupSuccCB(TConnection* connection, void* session) {
    LOG_D("[PELX_TcpConnectToMasterTryPortSetupSuccCB] Setup connection is successful.");
    const ControlLock lock;
    SESSION_INFO& owner = *static_cast<SESSION_INFO*>(session);
    const std::optional<size_t> index = endAttempt(owner, connection);
    if (!index) return;
    ++owner.TcpConnectedMasterCnt;
    owner.bTcpMasterStatus[*index] = kMasterConnected;
    if (localAddress().sin_port == 0) _PELX_GetLocalIPAddr(connection);
}

void PELX_TcpConnectToMasterTryPortSetupFailCB(TConnection* connection, connErr_t error, void* session) {
    LOG_W("[PELX_TcpConnectToMasterTryPortSetupFailCB] Setup connection is failed[%d]", error);
    const ControlLock lock;
    SESSION_INFO& owner = *static_cast<SESSION_INFO*>(session);
    if (const std::optional<size_t> index = endAttempt(owner, connection)) {
        retireConnection(owner.TcpMasterConn[*index]);
    }
}

void CloseAllTcpMasterConnections(SESSION_INFO& session) {
    const ControlLock lock;
    session.bMasterTCPClosed = true;
    // A connection that is ended while it connects reports no outcome.
    session.TcpConnectedMasterThreadExitCnt = 0;
    for (size_t index = 0; index < kMaxMasters; ++index) {
        if (session.TcpMasterConn[index] == nullptr) continue;
        retireConnection(session.TcpMasterConn[index]);
        if (session.bTcpMasterStatus[index] != kMasterConnected)
            session.bTcpMasterStatus[index] = kMasterGivenUp;
        LOG_D("CloseAllTcpMasterConnections close connection");
    }
}

void CloseAllTcpServerConnections(SESSION_INFO& session) {
    const ControlLock lock;
    for (SERVER_INFO& server : session.tServerInfo) {
        if (server.pConn == nullptr) continue;
        LOG_D("CloseAllTcpServerConnections close Connection");
        retireConnection(server.pConn);
    }
}
