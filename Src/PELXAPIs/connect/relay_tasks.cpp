// The two phases of a relay over UDP: asking the servers to relay the session, and asking the ones that
// are ready for the session's information. The relay handshake's handlers move the states on.
#include <utility>

#include "connect/connect_requests.h"
#include "connect/phase_tasks.h"
#include "core/core_log.h"
#include "core/settings.h"
#include "handshake/relay.h"
#include "transport/sockets.h"

using namespace pelx;

namespace {

constexpr TaskPlan kPlan{SESSION_TASK_UDP_RELAY, 500, 60000};

constexpr uint32_t kRelayTimeoutMs = 60000;
constexpr uint32_t kRelayTimeoutSec = 60;
constexpr uint32_t kWakeupTimeoutSec = 5;

/// From this protocol version on, a server can wake a sleeping device for the relay.
constexpr uint8_t kWakesForRelayVersion = 20;

bool isFirstRun(bool& hasRun) {
    return !std::exchange(hasRun, true);
}

/// A better path makes the relay needless.
bool hasBetterPath(const SESSION_INFO& session) {
    return session.eLANSearchState == LAN_SEARCH_CONNECT_SUCCESS ||
           session.eUDPP2PConnectState == UDP_P2P_CONN_SUCCES;
}

/// An old device takes its relay from any server; a new one only from servers that know its random ID.
bool mayAsk(const SESSION_INFO& session, const SERVER_INFO& entry) {
    return entry.UDPAddr.isSet() && entry.eUDPRelayConnectState < UDP_RELAY_REQUEST_INPROGRESS &&
           (session.nConntPathVersion < kParallelPathVersion || entry.nVersion >= kParallelPathVersion);
}

void _UdpRelayRequestServer(SESSION_INFO& session) {
    const ConnectionRef shared = sharedConnection();
    const RelayAsk ask = relayAskOf(session);
    for (SERVER_INFO& entry : session.tServerInfo) {
        if (!mayAsk(session, entry)) continue;
        if (gEnableAutoWakeUp && entry.nVersion >= kWakesForRelayVersion) {
            _PELX_SendRLYRequest3(shared, entry.UDPAddr, ask, kRelayTimeoutSec, kWakeupTimeoutSec);
        } else {
            _PELX_SendRLYRequest(shared, entry.UDPAddr, ask, kRelayTimeoutMs);
        }
        if (entry.eUDPRelayConnectState == UDP_RELAY_CONN_NONE)
            entry.eUDPRelayConnectState = UDP_RELAY_REQUEST_START;
        LOG_V("[UDP] _PELX_SendRLYRequest UID[%s] index[%d] addr[%s:%d] RID [%u]", session.UID,
              static_cast<int32_t>(&entry - session.tServerInfo), AddressText(entry.UDPAddr).c_str(),
              entry.UDPAddr.hostPort(), session.sClientRandomID.nRandomID);
    }
}

void _UdpRelaySessionInfoRequestServer(SESSION_INFO& session) {
    const ConnectionRef shared = sharedConnection();
    for (const SERVER_INFO& entry : session.tServerInfo) {
        if (entry.eUDPRelayConnectState != UDP_RELAY_SESSION_INFO_REQUEST_START) continue;
        if (entry.nVersion < kParallelPathVersion && !entry.bUdpChosen) continue;
        _PELX_Send_RLY_Session_Info_Request(shared, entry.UDPAddr, session.UID, session.sClientRandomID,
                                            entry.bUdpChosen, session.nConntPathVersion);
        LOG_V("[UDP] _PELX_Send_RLY_Session_Info_Request index[%d] addr[%s : %d] bUdpChosen[%d]",
              static_cast<int32_t>(&entry - session.tServerInfo), AddressText(entry.UDPAddr).c_str(),
              entry.UDPAddr.hostPort(), entry.bUdpChosen);
    }
}

TaskVerdict UDPRelayConnectTaskCB(SESSION_INFO& session, Tick tick) {
    const UDPRelayConnectState state = session.eUDPRelayConnectState;
    if (state == UDP_RELAY_SESSION_INFO_REQUEST_START || state == UDP_RELAY_CONN_SUCCESS ||
        hasBetterPath(session)) {
        return TaskVerdict::kDone;
    }
    if (tick.last) {
        session.eUDPRelayConnectState = UDP_RELAY_CONN_TIMEOUT;
    } else if (!isFirstRun(session.bFirstRunOfRelayRequestInTask)) {
        _UdpRelayRequestServer(session);
    }
    return TaskVerdict::kGoOn;
}

TaskVerdict UDPRelaySessionInfoRequestTaskCB(SESSION_INFO& session, Tick tick) {
    if (session.eUDPRelayConnectState == UDP_RELAY_CONN_SUCCESS || hasBetterPath(session))
        return TaskVerdict::kDone;
    if (tick.last) {
        session.eUDPRelayConnectState = UDP_RELAY_CONN_TIMEOUT;
    } else if (!isFirstRun(session.bFirstRunOfSessionInfoRequestInTask)) {
        _UdpRelaySessionInfoRequestServer(session);
    }
    return TaskVerdict::kGoOn;
}

}  // namespace

int32_t AddUDPRelayConnectTask(SESSION_INFO& session) {
    if (session.eUDPRelayConnectState != UDP_RELAY_CONN_NONE) return PELX_ER_FAIL;
    session.eUDPRelayConnectState = UDP_RELAY_REQUEST_START;
    _UdpRelayRequestServer(session);
    LOG_D("Add udp relay task");
    return startPhase<UDPRelayConnectTaskCB>(session, kPlan);
}

int32_t AddUDPRelaySessionInfoRequestTask(SESSION_INFO& session) {
    LOG_D("Add udp relay session info request task");
    _UdpRelaySessionInfoRequestServer(session);
    return startPhase<UDPRelaySessionInfoRequestTaskCB>(session, kPlan);
}
