// The first half of the TCP path: from the masters to the precheck at the device's servers. The task runs on
// "pelx_taskmgr", the setup callbacks on "pelx_conn_hdlr"; both under the ControlLock, so each sees the
// other's stores whole. A step stores its state before it opens connections, so no outcome can overtake it.
#include "connect/tcp_path.h"
#include "connect/server_entries.h"

#include <algorithm>

#include "connect/connect_option.h"
#include "connect/connect_requests.h"
#include "connect/tcp_callback_key.h"
#include "core/core_log.h"
#include "core/settings.h"
#include "servers/master_query.h"
#include "servers/server_lists.h"
#include "servers/server_ports.h"
#include "session/send_path.h"
#include "transport/sockets.h"

using namespace pelx;

namespace {

constexpr TaskPlan kPlan{SESSION_TASK_TCP_CONNECT, 20, 0};

/// A master is asked once within a step.
constexpr uint32_t kQueryAgainMs = kTcpStepBudgetMs;
// A server that stays silent is prechecked again after this time, until the step's budget is used
// up.
constexpr uint32_t kPrecheckAgainMs = 1000;

/// Servers of this protocol version wake a sleeping device for a precheck.
constexpr uint8_t kWakingPrecheckVersion = 19;

bool hasOverrun(uint32_t passedMs, uint32_t budgetMs) {
    return passedMs >= budgetMs;
}

bool managerIsMissing(const char* step) {
    if (connectionManager() != nullptr) return false;
    LOG_E("Connection manager is not created. [%s]", step);
    LOG_FAILED_CALL(-TERROR_ENOREADY);
    return true;
}

// The connection, the connected flag and the time of the last query share one index per master.
// The setup callbacks work that index out from the slot that holds their connection.
void connectMasters(SESSION_INFO& session) {
    if (managerIsMissing("_TcpConnectMaster")) return;
    for (size_t index = 0; index < session.masters.table.size(); ++index) {
        const MasterAddr& master = session.masters.table[index];
        if (!isReachable(master)) continue;
        ConnectionRef& connection = session.TcpMasterConn[index];
        retireConnection(connection);
        // Cleared along with the old connection, or queryMasters would take the new one for
        // connected before its setup has finished.
        session.bTcpMasterConnected[index] = false;
        session.nTcpMasterPreMs[index] = 0;

        const pelx_ip_addr target = withTcpPort(master, index);
        LOG_D("[_TcpConnectMaster] open socket Addr[%s:%u]", AddressText(target).c_str(), target.hostPort());
        // The callbacks take the ControlLock, under which this runs. Even a setup that finishes at
        // once therefore waits until the reference is in its slot, where holderOf looks for it.
        connection = openServerConnection(target, _TcpConnectMasterSetupSuccCB, _TcpConnectMasterSetupFailCB,
                                          callbackKey(session));
        // The next run would fail the same way.
        if (connection == nullptr) return;
    }
}

bool anyConnection(std::span<const ConnectionRef> connections) {
    return std::any_of(connections.begin(), connections.end(),
                       [](const ConnectionRef& one) { return one != nullptr; });
}

bool anyServerConnection(const SESSION_INFO& session) {
    return std::any_of(std::begin(session.tServerInfo), std::end(session.tServerInfo),
                       [](const SERVER_INFO& entry) { return entry.pConn != nullptr; });
}

void checkMasterConnections(SESSION_INFO& session, uint32_t periodMs) {
    session.nPassedMs += periodMs;
    // A failed setup empties its slot. When the last slot is empty the step ends at once instead
    // of waiting out the budget.
    if (hasOverrun(session.nPassedMs, kTcpStepBudgetMs) || !anyConnection(session.TcpMasterConn)) {
        session.eTCPConnectState = TCP_CONN_TO_MASTER_TIMEOUT;
    }
}

void queryMasters(SESSION_INFO& session, uint32_t periodMs) {
    session.nPassedMs += periodMs;
    for (size_t index = 0; index < kMaxMasters; ++index) {
        // Masters whose setup finishes later are passed over for now and get their query on a
        // later run, within the same budget.
        if (!session.bTcpMasterConnected[index]) continue;
        if (hasOverrun(session.nPassedMs, kTcpStepBudgetMs)) {
            session.eTCPConnectState = TCP_QUERY_DEVICE_TIMEOUT;
            return;
        }
        uint32_t& askedAt = session.nTcpMasterPreMs[index];
        // Zero stands for "not asked". nPassedMs has already been advanced by the period at this
        // point, so the time stored below differs from zero and keeps the query from going out on
        // each run.
        if (session.nPassedMs - askedAt >= kQueryAgainMs) askedAt = 0;
        if (askedAt != 0) continue;
        askedAt = session.nPassedMs;
        if (TConnection* connection = session.TcpMasterConn[index]) {
            sendPELX_Query_Device(connection, session.masters.table[index], session.UID, CHARA_PELX_CLIENT);
            LOG_V("sendPELX_Query_Device nPassedMs[%d] index[%d]", session.nPassedMs,
                  static_cast<int>(index));
        }
    }
}

int32_t connectServers(SESSION_INFO& session) {
    // The start is drawn once and the index is added to it, so the servers of one attempt get
    // successive port choices.
    const size_t start = randomTcpPortStart();
    const LockedServers servers(session);
    if (!servers) {
        LOG_E("[_TcpPrecheckServer] _SearchServerListIndex failed! (_TcpConnectServer)");
        return PELX_ER_FAIL;
    }
    if (managerIsMissing("_TcpConnectServer")) return PELX_ER_CONNECTION_MANAGER_FAILED;

    // A list may hold more servers than a session has entries for.
    const size_t count = std::min(servers.size(), std::size(session.tServerInfo));
    for (size_t index = 0; index < count; ++index) {
        SERVER_INFO& entry = session.tServerInfo[index];
        retireConnection(entry.pConn);
        // Kept in the entry because serverEntry matches TCP answers by this address. Index i is
        // the same server that _UpdateUdpServerList puts into entry i.
        entry.TcpAddr = withTcpPort(servers[index].pAddrv6, start + index);
        entry.TcpAddr.ip_ver = pelx_ip_addr::kIPv4;
        LOG_D("[_TcpConnectServer] SrvAddr[%s:%d]", AddressText(entry.TcpAddr).c_str(),
              entry.TcpAddr.hostPort());
        entry.pConn = openServerConnection(entry.TcpAddr, _TcpConnectServerSetupSuccCB,
                                           _TcpConnectServerSetupFailCB, callbackKey(session));
        // Connections opened earlier in the loop stay, and their callbacks can still carry the
        // step on.
        if (entry.pConn == nullptr) return PELX_ER_FAIL;
    }
    return PELX_ER_NoERROR;
}

void checkServerConnections(SESSION_INFO& session, uint32_t periodMs) {
    session.nPassedMs += periodMs;
    if (hasOverrun(session.nPassedMs, kTcpStepBudgetMs) || !anyServerConnection(session)) {
        session.eTCPConnectState = TCP_CONN_TO_SERVER_TIMEOUT;
    }
}

// Chooses the precheck message. A server of version 19 or later gets PRECHECK2 when automatic
// wake-up is on, with or without a key. Otherwise the key decides: with version 18, wake-up on and
// no key it is PRECHECK1, with a key it is PRECHECK2.
void precheckAt(const SESSION_INFO& session, const SERVER_INFO& entry, int index) {
    if (gEnableAutoWakeUp && entry.nVersion >= kWakingPrecheckVersion) {
        LOG_V("[_TcpPrecheckServer][AutoWakeup] Send MSG_P2P_PRECHECK2 index=%d", index);
        _PELX_SendPreCheck2(entry.pConn, entry.TcpAddr, session.UID, 0, session.connect_input.auth_key);
    } else if (!connectsWithKey(session)) {
        LOG_V("_PELX_SendPreCheck1 pSessionInfo->nPassedMs[%d] index[%d]", session.nPassedMs, index);
        _PELX_SendPreCheck1(entry.pConn, entry.TcpAddr, session.UID);
    } else {
        LOG_V("[_TcpPrecheckServer][AUTH] Send MSG_P2P_PRECHECK2 index=%d", index);
        _PELX_SendPreCheck2(entry.pConn, entry.TcpAddr, session.UID, 0, session.connect_input.auth_key);
    }
}

void precheckServers(SESSION_INFO& session, uint32_t periodMs) {
    session.nPassedMs += periodMs;
    for (SERVER_INFO& entry : session.tServerInfo) {
        // The entry's own state decides, not the session's. A server that connects after the first
        // one joins here, and one that has answered is left in peace.
        if (entry.eTCPConnectState != TCP_PRECHECK_START) continue;
        if (hasOverrun(session.nPassedMs, kTcpStepBudgetMs)) {
            session.eTCPConnectState = TCP_PRECHECK_TIMEOUT;
            return;
        }
        // A precheck sent at 40 is not due at 1020, as 980 is below 1000. At 1040 the difference
        // reaches 1000, the time is cleared, and the precheck goes out again with 1040 as its new
        // time.
        if (session.nPassedMs - entry.nPreMs >= kPrecheckAgainMs) entry.nPreMs = 0;
        // A server whose connection failed or was lost has no pConn and is skipped, while the
        // others go on.
        if (entry.nPreMs != 0 || entry.pConn == nullptr) continue;
        entry.nPreMs = session.nPassedMs;
        precheckAt(session, entry, entryIndex(session, entry));
    }
}

// Each run handles the one state it finds. The steps from "start" to the next phase are taken by
// the setup callbacks or by the servers' answers, so most runs only count time and repeat what is
// due.
TaskVerdict _Task_TcpConnect(SESSION_INFO& session, Tick tick) {
    // A reference, so that a new state is in the session before the step that follows it opens any
    // connection.
    switch (TCPConnectState& state = session.eTCPConnectState; state) {
        case TCP_CONN_START:
            state = TCP_CONN_TO_MASTER_START;
            connectMasters(session);
            break;
        case TCP_CONN_TO_MASTER_START:
            checkMasterConnections(session, tick.periodMs);
            break;
        case TCP_QUERY_DEVICE_START:
            queryMasters(session, tick.periodMs);
            break;
        case TCP_QUERY_DEVICE_R_RECIEVED:
            state = TCP_CONN_TO_SERVER_START;
            // The result is not needed here: if nothing could be opened, the next run finds no
            // server connection and ends the step as a timeout.
            connectServers(session);
            break;
        case TCP_CONN_TO_SERVER_START:
            checkServerConnections(session, tick.periodMs);
            break;
        case TCP_PRECHECK_START:
            precheckServers(session, tick.periodMs);
            break;
        case TCP_PRECHECK_R_RECIEVED:
            LOG_I("*** TCP_PRECHECK_R_RECIEVED eUDPPreConnectState[%d] ***", session.eUDPPreConnectState);
            return TaskVerdict::kDone;
        case TCP_CONN_TO_MASTER_TIMEOUT:
        case TCP_CONN_TO_SERVER_TIMEOUT:
        case TCP_PRECHECK_TIMEOUT:
            LOG_I("[_Task_TcpConnect] failed state[%d]", state);
            return TaskVerdict::kDone;
        default:
            break;
    }
    return TaskVerdict::kGoOn;
}

// Returns a pointer into the array, from which callers get the index by subtraction. A connection
// that has been replaced in its slot matches nothing, so its late callback has no effect.
template <class Entries>
auto* holderOf(Entries& entries, const TConnection* connection) {
    const auto found = std::find_if(std::begin(entries), std::end(entries),
                                    [&](const auto& entry) { return entry == connection; });
    return found == std::end(entries) ? nullptr : &*found;
}

SERVER_INFO* entryOf(SESSION_INFO& session, const TConnection* connection) {
    const auto found = std::find_if(std::begin(session.tServerInfo), std::end(session.tServerInfo),
                                    [&](const SERVER_INFO& entry) { return entry.pConn == connection; });
    return found == std::end(session.tServerInfo) ? nullptr : &*found;
}

}  // namespace

int32_t _TcpConnectStart(SESSION_INFO& session, TCPConnectState from) {
    if (gsConnectOption.IsServer) return PELX_ER_NoERROR;
    // State and time are set before the task is created, because its first run reads both.
    session.eTCPConnectState = from;
    session.nPassedMs = 0;
    if (startSessionTask<_Task_TcpConnect>(session, kPlan)) return PELX_ER_NoERROR;
    LOG_E("[_TcpConnectStart] qova_TaskMng_Create failed");
    return PELX_ER_TASK_CREATE_FAILED;
}

void _TcpConnectMasterSetupSuccCB(TConnection* connection, void* key) {
    LOG_D("[_TcpConnectMasterSetupSuccCB] Setup connection is successful.");
    const ControlLock lock;
    SESSION_INFO* session = sessionOfCallback(key);
    if (session == nullptr) return;
    const ConnectionRef* held = holderOf(session->TcpMasterConn, connection);
    if (held == nullptr) return;
    session->bTcpMasterConnected[held - session->TcpMasterConn] = true;
    // Only the first master to connect moves the session on and restarts the budget. For the
    // others the flag is enough, as queryMasters looks at it on each run.
    if (session->eTCPConnectState == TCP_CONN_TO_MASTER_START) {
        session->eTCPConnectState = TCP_QUERY_DEVICE_START;
        session->nPassedMs = 0;
    }
}

void _TcpConnectMasterSetupFailCB(TConnection* connection, connErr_t error, void* key) {
    const ControlLock lock;
    if (SESSION_INFO* session = sessionOfCallback(key)) {
        const ConnectionRef* held = holderOf(session->TcpMasterConn, connection);
        // The state is left alone here. checkMasterConnections sees the empty slot on its next run
        // and decides whether any master is left to wait for.
        if (held != nullptr) retireConnection(session->TcpMasterConn[held - session->TcpMasterConn]);
    }
    LOG_W("[_TcpConnectMasterSetupFailCB] Setup connection is failed[%d]", error);
}

void _TcpConnectServerSetupSuccCB(TConnection* connection, void* key) {
    LOG_D("[_TcpConnectServerSetupSuccCB] Setup connection is successful.");
    const ControlLock lock;
    SESSION_INFO* session = sessionOfCallback(key);
    if (session == nullptr) return;
    SERVER_INFO* entry = entryOf(*session, connection);
    if (entry == nullptr) return;
    // The first server to connect opens the precheck phase with a fresh budget. Later ones must
    // not restart it, or slow servers could keep stretching the step.
    if (session->eTCPConnectState == TCP_CONN_TO_SERVER_START) {
        session->eTCPConnectState = TCP_PRECHECK_START;
        session->nPassedMs = 0;
    }
    // Until now a failure came through the setup callback; from here on a lost connection is
    // reported to this handler. If it cannot be registered, the connection is used all the same.
    if (conn::onError(connection, _TcpServerConnectionErrorCB, key) != 0) {
        LOG_E("[_TcpConnectServerSetupSuccCB] registerErrHandlingCB failed!");
    }
    // Once a relay is chosen, its connection is the one that the session must keep.
    if (session->eTCPConnectState < TCP_RELAY_SESSION_INFO_REQUEST_CHOSEN)
        session->pRelayTcpConn = entry->pConn;
    // Together with the zero time this makes precheckServers send to this server on its next run.
    entry->eTCPConnectState = TCP_PRECHECK_START;
    entry->nPreMs = 0;
    LOG_D("[_TcpConnectServerSetupSuccCB] TCPConnectState is TCP_PRECHECK_START");
}

void _TcpConnectServerSetupFailCB(TConnection* connection, connErr_t error, void* key) {
    LOG_W("[_TcpConnectServerSetupFailCB] connect to Server failed!!! errCode[%d]", error);
    const ControlLock lock;
    SESSION_INFO* session = sessionOfCallback(key);
    if (session == nullptr) return;
    // The entry keeps its TcpAddr but has no connection, so checkServerConnections no longer
    // counts it.
    if (SERVER_INFO* entry = entryOf(*session, connection)) retireConnection(entry->pConn);
}

void _TcpServerConnectionErrorCB(TConnection* connection, connErr_t error, void* key) {
    LOG_W("[_TcpServerConnectionErrorCB] connection to server lost[%d]", error);
    const ControlLock lock;
    SESSION_INFO* session = sessionOfCallback(key);
    if (session == nullptr) return;
    // Null when the entry has since been given another connection, which the loss of the old one
    // must not touch.
    SERVER_INFO* entry = entryOf(*session, connection);
    if (entry == nullptr) return;
    // Whether the session runs on it as its TCP relay or keeps it as a spare path, a dead stream takes no
    // more packets: a write then reports the lost path at once.
    forgetConnection(connection);
    retireConnection(entry->pConn);
    // Notified last, so that whoever waits for progress finds the entry already without its
    // connection.
    gProgress.notify();
}
