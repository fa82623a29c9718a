// The phase that looks for the device on the local networks and, once it has answered, asks it for a session.
#include "connect/phase_tasks.h"
#include "core/core_log.h"
#include "core/settings.h"
#include "lan/lan_requests.h"

using namespace pelx;

namespace {

constexpr uint32_t kPeriodMs = 100;
constexpr int32_t kDefaultLifetimeMs = 60000;

// How long a device that tries one path at a time is given to answer, and then to accept.
constexpr int32_t kDefaultSearchMs = 1500;
constexpr int32_t kAcceptMs = 1500;

int32_t lanTimeoutOr(int32_t defaultMs) {
    const int32_t timeoutMs = gnLANConnectionTimeout;
    return timeoutMs > 0 ? timeoutMs : defaultMs;
}

/// Such a device's other paths wait for this phase, so it ends early once the servers have found the device.
bool holdsUpOtherPaths(const SESSION_INFO& session) {
    const bool foundByServers = session.eUDPPreConnectState == UDP_PRECHECK_R_RECIEVED ||
                                session.eTCPConnectState == TCP_PRECHECK_R_RECIEVED;
    if (!foundByServers || session.eParellelConnectAbility != PARALLEL_CONNECT_NOT_SUPPORT) return false;

    const int32_t overdueMs = session.nLANPassedMs - lanTimeoutOr(kDefaultSearchMs);
    return (session.eLANSearchState == LAN_SEARCH_START && overdueMs >= 0) ||
           (session.eLANSearchState == LAN_SEARCH_CONNECT_START && overdueMs >= kAcceptMs);
}

void repeatRequest(const SESSION_INFO& session) {
    const LanSearchState state = session.eLANSearchState;
    if (state == LAN_SEARCH_START || state == LAN_SEARCH_R_RECIEVED) {
        sendLanPrecheck(session);
    } else if (state == LAN_SEARCH_CONNECT_START) {
        sendLanConnect(session, session.remoteLAN);
    }
}

TaskVerdict LanSearchTaskCB(SESSION_INFO& session, Tick tick) {
    session.nLANPassedMs += static_cast<int32_t>(tick.periodMs);
    if (session.eLANSearchState == LAN_SEARCH_CONNECT_SUCCESS) return TaskVerdict::kDone;
    if (tick.last || holdsUpOtherPaths(session)) {
        session.eLANSearchState = LAN_SEARCH_TIMEOUT;
        return TaskVerdict::kDone;
    }
    repeatRequest(session);
    return TaskVerdict::kGoOn;
}

}  // namespace

int32_t AddLanSearchTask(SESSION_INFO& session) {
    if (gnLANConnectionTimeout == 0) {
        session.eLANSearchState = LAN_SEARCH_SKIPPED;
        return PELX_ER_NoERROR;
    }
    LOG_D("Add Lan search task!");
    session.eLANSearchState = LAN_SEARCH_START;
    const auto lifetimeMs = static_cast<uint32_t>(lanTimeoutOr(kDefaultLifetimeMs));
    return startPhase<LanSearchTaskCB>(session, {SESSION_TASK_LAN_SEARCH, kPeriodMs, lifetimeMs});
}
