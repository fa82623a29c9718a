// The second half of the TCP path: relay requests to the servers, and the session's information from the
// first that is ready, which becomes the TCP relay. The task runs on "pelx_taskmgr" under the ControlLock;
// the answers that move its states are handled on "pelx_conn_hdlr".
#include "connect/connect_requests.h"
#include "connect/server_entries.h"
#include "connect/tcp_path.h"
#include "core/core_log.h"
#include "core/settings.h"
#include "handshake/relay.h"
#include "transport/sockets.h"

using namespace pelx;

namespace {

constexpr TaskPlan kPlan{SESSION_TASK_TCP_CONNECT, 20, 0};
constexpr uint32_t kAskAgainMs = 2000;
constexpr uint32_t kRelayTimeoutMs = 60000;
constexpr uint32_t kRelayTimeoutSec = 60;
constexpr uint32_t kWakeupTimeoutSec = 5;

/// Servers of this protocol version can wake a sleeping device for a relay.
constexpr uint8_t kWakingRelayVersion = 20;

bool mayAskRelay(const SERVER_INFO& entry) {
    // A server that never answered the precheck may still know the device.
    return entry.pConn != nullptr && (entry.eTCPConnectState == TCP_PRECHECK_START ||
                                      entry.eTCPConnectState == TCP_RELAY_REQUEST_START);
}

/// Whether the entry is due for the next request now, which it then is no more.
bool isDue(SERVER_INFO& entry, uint32_t passedMs) {
    if (passedMs - entry.nPreMs >= kAskAgainMs) entry.nPreMs = 0;
    if (entry.nPreMs != 0) return false;
    entry.nPreMs = passedMs;
    return true;
}

void askRelay(const SESSION_INFO& session, const SERVER_INFO& entry) {
    const RelayAsk ask = relayAskOf(session);
    if (gEnableAutoWakeUp && entry.nVersion >= kWakingRelayVersion) {
        _PELX_SendRLYRequest3(entry.pConn, entry.TcpAddr, ask, kRelayTimeoutSec, kWakeupTimeoutSec);
    } else {
        _PELX_SendRLYRequest(entry.pConn, entry.TcpAddr, ask, kRelayTimeoutMs);
    }
}

void requestRelays(SESSION_INFO& session, uint32_t periodMs) {
    // The requests of this run still go out.
    if (session.nPassedMs >= kTcpStepBudgetMs) session.eTCPConnectState = TCP_RELAY_REQUEST_TIMEOUT;
    session.nPassedMs += periodMs;
    for (SERVER_INFO& entry : session.tServerInfo) {
        if (!mayAskRelay(entry) || !isDue(entry, session.nPassedMs)) continue;
        askRelay(session, entry);
        LOG_D("_PELX_SendRLYRequest nPassedMs[%d] index[%d]", session.nPassedMs, entryIndex(session, entry));
    }
}

/// The first ready server in index order is the relay; only it is asked from then on.
void requestSessionInfo(SESSION_INFO& session, uint32_t periodMs) {
    if (session.nPassedMs >= kTcpStepBudgetMs) session.eTCPConnectState = TCP_RELAY_CONN_TIMEOUT;
    session.nPassedMs += periodMs;
    for (SERVER_INFO& entry : session.tServerInfo) {
        if (entry.eTCPConnectState != TCP_RELAY_SESSION_INFO_REQUEST_START || entry.pConn == nullptr)
            continue;
        if (session.nPassedMs - entry.nPreMs >= kAskAgainMs) entry.nPreMs = 0;
        if (entry.nPreMs != 0) continue;
        if (session.eTCPConnectState == TCP_RELAY_SESSION_INFO_REQUEST_START) {
            session.eTCPConnectState = TCP_RELAY_SESSION_INFO_REQUEST_CHOSEN;
            entry.bTcpChosen = true;
        } else if (!entry.bTcpChosen) {
            continue;
        }
        entry.nPreMs = session.nPassedMs;
        _PELX_Send_RLY_Session_Info_Request(entry.pConn, entry.TcpAddr, session.UID, session.sClientRandomID,
                                            entry.bTcpChosen, session.nConntPathVersion);
        LOG_D("_PELX_Send_RLY_Session_Info_Request pSessionInfo->nPassedMs[%d] index[%d]", session.nPassedMs,
              entryIndex(session, entry));
    }
}

TaskVerdict _Task_TcpRelayRequest(SESSION_INFO& session, Tick tick) {
    switch (const TCPConnectState state = session.eTCPConnectState; state) {
        case TCP_RELAY_REQUEST_START:
            requestRelays(session, tick.periodMs);
            break;
        case TCP_RELAY_SESSION_INFO_REQUEST_START:
        case TCP_RELAY_SESSION_INFO_REQUEST_CHOSEN:
            requestSessionInfo(session, tick.periodMs);
            break;
        case TCP_RELAY_CONN_SUCCESS:
            LOG_I("*** TCP_RELAY_CONN_SUCCESS ***");
            return TaskVerdict::kDone;
        case TCP_RELAY_REQUEST_TIMEOUT:
        case TCP_RELAY_CONN_TIMEOUT:
            LOG_I("[_Task_TcpConnect] failed state[%d]", state);
            return TaskVerdict::kDone;
        default:
            break;
    }
    return TaskVerdict::kGoOn;
}

}  // namespace

int32_t _TcpRelayRequestStart(SESSION_INFO& session) {
    session.eTCPConnectState = TCP_RELAY_REQUEST_START;
    session.nPassedMs = 0;
    if (startSessionTask<_Task_TcpRelayRequest>(session, kPlan)) return PELX_ER_NoERROR;
    LOG_E("[_TcpRelayRequestStart] qova_TaskMng_Create failed");
    return PELX_ER_FAIL;
}

void CloseUnusedTcpServerConnections(SESSION_INFO& session) {
    if (connectionManager() == nullptr) {
        LOG_E("Connection manager is not created. [%s]", __func__);
        LOG_FAILED_CALL(-TERROR_ENOREADY);
        return;
    }
    for (SERVER_INFO& entry : session.tServerInfo) {
        if (entry.pConn == nullptr || entry.bTcpChosen) continue;
        LOG_D("CloseUnusedTcpServerConnections close Connection");
        if (session.pRelayTcpConn == entry.pConn && session.nConnectedMode != kPathTcpRelay) {
            session.pRelayTcpConn = {};
        }
        retireConnection(entry.pConn);
    }
}
