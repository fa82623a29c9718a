// The three phases before a way to the device is sought: finding its servers, greeting them, and asking them
// about the device. They share one state, so a task must not write it once a later phase has taken over.
#include <utility>

#include "connect/connect_requests.h"
#include "connect/owed_answers.h"
#include "connect/phase_tasks.h"
#include "connect/server_entries.h"
#include "core/core_log.h"
#include "core/settings.h"
#include "core/stamps.h"
#include "servers/hello.h"
#include "servers/master_query.h"
#include "servers/server_lists.h"
#include "transport/sockets.h"

using namespace pelx;

namespace {

constexpr TaskPlan kPlan{SESSION_TASK_UDP_PRECONNECT, 500, 60000};

/// After the first answer, the other servers get this long to tell their versions and what they know.
constexpr int64_t kPrecheckAfterAnswerMs = 2000;

constexpr uint8_t kLastProtocolWithoutWakeUpPrecheck = 18;

/// The creator's round, or one of the task's.
enum class Round : bool { kFirst, kRepeat };

/// A task first runs right after its creator's own round.
bool isFirstRun(bool& hasRun) {
    return !std::exchange(hasRun, true);
}

TaskVerdict UDPQueryDeviceInfoTaskCB(SESSION_INFO& session, Tick tick) {
    const auto id = static_cast<int32_t>(session.sClientRandomID.nRandomID);
    UDPPreConnectState& state = session.eUDPPreConnectState;
    LOG_V("@In [UDPQueryDeviceInfoTaskCB] ClientRandomID[%d], eUDPPreConnectState[%d]", id, state);
    if (state != UDP_QUERY_DEVICE_START) {
        LOG_D("@[UDPQueryDeviceInfoTaskCB] ClientRandomID[%d] close task, eUDPPreConnectState[%d]", id,
              state);
        return TaskVerdict::kDone;
    }
    if (tick.last) {
        LOG_D("[UDPQueryDeviceInfoTaskCB] LAST RUN!");
        state = UDP_QUERY_DEVICE_TIMEOUT;
    } else if (!isFirstRun(session.bFirstRunOfQueryDeviceInTask)) {
        queryNextMasters(session, CHARA_PELX_CLIENT, "@[UDPQueryDeviceInfoTaskCB]");
    }
    return TaskVerdict::kGoOn;
}

void greetServers(SESSION_INFO& session) {
    if (session.nServerIndex < 0) {
        LOG_V("UDPHelloServerTaskCB nServerIndex %d", session.nServerIndex);
        return;
    }
    const ConnectionRef shared = sharedConnection();
    const LockedServers servers(session);
    _UpdateUdpServerList(session);
    for (const VPG_SERVER_INFO& server : servers) _PELX_SendHello1(shared, server.pAddrv6, CHARA_PELX_CLIENT);
}

TaskVerdict UDPHelloServerTaskCB(SESSION_INFO& session, Tick tick) {
    LOG_V("In UDPHelloServerTaskCB ClientRandomID[%u]", session.sClientRandomID.nRandomID);
    if (session.eUDPPreConnectState != UDP_HELLO_SERVER_START) {
        LOG_D("UDPHelloServerTaskCB ClientRandomID[%u] close task", session.sClientRandomID.nRandomID);
        return TaskVerdict::kDone;
    }
    if (tick.last) {
        session.eUDPPreConnectState = UDP_HELLO_SERVER_TIMEOUT;
    } else {
        greetServers(session);
    }
    return TaskVerdict::kGoOn;
}

/// From this protocol on, a server that is to wake the device needs the long form, even without a key.
bool wakesWithLongPrecheck(const VPG_SERVER_INFO& server) {
    return gEnableAutoWakeUp && server.pProtocolVer > kLastProtocolWithoutWakeUpPrecheck;
}

void precheckAt(const SESSION_INFO& session, const VPG_SERVER_INFO& server, size_t index, Round round) {
    const pelx_ip_addr& to = server.pAddrv6;
    const auto at = static_cast<int32_t>(index);
    // Each precheck gets one answer, and the next connect must know which of them are not its own.
    notePrecheckSent(session, to);
    if (round == Round::kRepeat && wakesWithLongPrecheck(server)) {
        LOG_V("[PELX_Connect][AutoWakeup] Send MSG_P2P_PRECHECK2 message to (%s : %d), idx[%d]",
              AddressText(to).c_str(), to.hostPort(), at);
    } else if (connectsWithKey(session)) {
        LOG_V("[PELX_Connect][AUTH] Send MSG_P2P_PRECHECK2 message to (%s : %d), idx[%d]",
              AddressText(to).c_str(), to.hostPort(), at);
    } else {
        LOG_V("[PELX_Connect] Send MSG_P2P_PRECHECK1 message to (%s : %d), idx[%d]", AddressText(to).c_str(),
              to.hostPort(), at);
        _PELX_SendPreCheck1(sharedConnection(), to, session.UID);
        return;
    }
    _PELX_SendPreCheck2(sharedConnection(), to, session.UID, 0, session.connect_input.auth_key);
}

void precheckServers(const SESSION_INFO& session, Round round) {
    const LockedServers servers(session);
    for (size_t index = 0; index < servers.size(); ++index) precheckAt(session, servers[index], index, round);
}

TaskVerdict UDPPreCheckTaskCB(SESSION_INFO& session, Tick tick) {
    if (tick.last) {
        session.eUDPPreConnectState = UDP_PRECHECK_TIMEOUT;
        return TaskVerdict::kDone;
    }
    if (isFirstRun(session.bFirstRunOfPrecheckInTask)) return TaskVerdict::kGoOn;

    timeval& answerSeen = session.tvStartCountDown2ClosePrecheckTask;
    if (session.eUDPPreConnectState == UDP_PRECHECK_R_RECIEVED) stampOnce(answerSeen);
    if (isStamped(answerSeen) && msSince(answerSeen) > kPrecheckAfterAnswerMs) return TaskVerdict::kDone;
    precheckServers(session, Round::kRepeat);
    return TaskVerdict::kGoOn;
}

}  // namespace

int32_t AddUDPQueryDeviceInfoTask(SESSION_INFO& session) {
    session.eUDPPreConnectState = UDP_QUERY_DEVICE_START;
    session.nServerIndex = -1;
    pickFirstMaster(session);
    queryNextMasters(session, CHARA_PELX_CLIENT, "@[AddUDPQueryDeviceInfoTask]");
    return startPhase<UDPQueryDeviceInfoTaskCB>(session, kPlan);
}

int32_t AddHelloServerTask(SESSION_INFO& session) {
    session.eUDPPreConnectState = UDP_HELLO_SERVER_START;
    LOG_D("Add Hello server task!");
    greetServers(session);
    return startPhase<UDPHelloServerTaskCB>(session, kPlan);
}

int32_t AddUDPPreCheckTask(SESSION_INFO& session) {
    session.eUDPPreConnectState = UDP_PRECHECK_START;
    LOG_D("Add udp precheck task");
    precheckServers(session, Round::kFirst);
    return startPhase<UDPPreCheckTaskCB>(session, kPlan);
}
