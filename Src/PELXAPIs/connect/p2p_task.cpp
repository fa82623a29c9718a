// The phase that asks the servers, again and again, to have the device and this client knock at each other.
#include <algorithm>

#include "connect/connect_option.h"
#include "connect/connect_requests.h"
#include "connect/phase_tasks.h"
#include "connect/server_entries.h"
#include "core/core_log.h"
#include "core/settings.h"
#include "nat/nat_track.h"
#include "servers/server_lists.h"

using namespace pelx;

namespace {

// The sums of the two NAT types at which plain punching fails.
constexpr int32_t kOneSymmetric = NAT_PORT_RESTRICTED + NAT_SYMMETRIC;
constexpr int32_t kBothSymmetric = NAT_SYMMETRIC + NAT_SYMMETRIC;

constexpr uint32_t kPeriodMs = 200;
constexpr uint32_t kBothSymmetricLifetimeMs = 400;

/// With more servers than this, a round robin at the usual period would come round too seldom.
constexpr ptrdiff_t kFewServers = 3;
constexpr uint32_t kManyServersPeriodMs = 50;

// Once a punch-to has come, requests only make up for lost knocks and go out at multiples of these.
constexpr int32_t kRepeatMs = 500;
constexpr int32_t kRoundRobinRepeatMs = 200;

int32_t natSum(const SESSION_INFO& session) {
    return session.NatType + static_cast<int32_t>(getMyNat());
}

/// The first precheck answer starts this phase, when other servers may have answered only the hello, or not
/// even that. Taking them for old ones would leave the key out of their request, and they would refuse it.
uint8_t protocolVersionOf(SESSION_INFO& session, const pelx_ip_addr& server) {
    const SERVER_INFO* entry = serverEntry(session, server, UDP_V4);
    if (entry != nullptr && entry->nVersion != 0) return entry->nVersion;
    VPG_SERVER_INFO listed{};
    if (_get_p2p_server_info(server, &listed) && listed.pProtocolVer != 0) return listed.pProtocolVer;
    return connectsWithKey(session) ? kProtocolVersion : 0;
}

void requestAt(SESSION_INFO& session, const pelx_ip_addr& server) {
    if (!server.isSet()) return;
    LOG_V("[PELX_Connect] Send MSG_P2P_REQUEST to (%s:%d)", AddressText(server).c_str(), server.hostPort());
    _PELX_SendP2PRequest(session, server, protocolVersionOf(session, server));
}

/// Every further destination would cost a symmetric NAT one more port to guess among.
void SendFastestServer(SESSION_INFO& session) {
    const LockedServers servers(session);
    if (servers) requestAt(session, servers[0].pAddrv6);
}

void SendRoundRobbin(SESSION_INFO& session) {
    uint16_t& next = session.nP2PRequestNextServIndex;
    if (!session.tServerInfo[next % kMaxServersPerSession].UDPAddr.isSet()) next = 0;
    requestAt(session, session.tServerInfo[next % kMaxServersPerSession].UDPAddr);
    ++next;
}

void SendAllServer(SESSION_INFO& session) {
    for (const SERVER_INFO& entry : session.tServerInfo) requestAt(session, entry.UDPAddr);
}

struct Sender {
    void (*send)(SESSION_INFO& session);
    int32_t repeatMs;
};

Sender senderFor(const SESSION_INFO& session) {
    if (natSum(session) == kOneSymmetric) return {SendFastestServer, kRepeatMs};
    if (gsConnectOption.IsP2PRequestRoundRobin) return {SendRoundRobbin, kRoundRobinRepeatMs};
    return {SendAllServer, kRepeatMs};
}

TaskVerdict UDPP2PConnectTaskCB(SESSION_INFO& session, Tick tick) {
    if (session.eUDPP2PConnectState == UDP_P2P_CONN_SUCCES) return TaskVerdict::kDone;
    if (session.eLANSearchState == LAN_SEARCH_CONNECT_SUCCESS) return TaskVerdict::kDone;
    if (tick.last) {
        session.eUDPP2PConnectState = UDP_P2P_CONN_TIMEOUT;
        return TaskVerdict::kDone;
    }
    const Sender sender = senderFor(session);
    if (!session.bFlagGotPunchInfo || session.nDoP2PRequestTime % sender.repeatMs == 0) sender.send(session);
    session.nDoP2PRequestTime += static_cast<int32_t>(tick.periodMs);
    return TaskVerdict::kGoOn;
}

bool hasManyServers(const SESSION_INFO& session) {
    return std::all_of(session.tServerInfo, session.tServerInfo + kFewServers + 1,
                       [](const SERVER_INFO& entry) { return entry.UDPAddr.isSet(); });
}

TaskPlan planFor(const SESSION_INFO& session, uint32_t lifetimeMs) {
    if (natSum(session) == kBothSymmetric) return {SESSION_TASK_UDP_P2P, kPeriodMs, kBothSymmetricLifetimeMs};
    const bool hurried = gsConnectOption.IsP2PRequestRoundRobin && hasManyServers(session);
    return {SESSION_TASK_UDP_P2P, hurried ? kManyServersPeriodMs : kPeriodMs, lifetimeMs};
}

/// An old device cannot try a relay meanwhile, so a poor chance is not worth the wait.
bool isHopeless(const SESSION_INFO& session) {
    const int32_t sum = natSum(session);
    return session.nConntPathVersion < kParallelPathVersion &&
           (sum == kOneSymmetric || sum == kBothSymmetric);
}

}  // namespace

int32_t AddUDPP2PConnectTask(SESSION_INFO& session, uint32_t lifetimeMs) {
    const int32_t timeoutMs = gnP2PConnectionTimeout;
    if (timeoutMs == 0 || isHopeless(session)) {
        session.eUDPP2PConnectState = UDP_P2P_CONN_SKIPPED;
        return PELX_ER_NoERROR;
    }
    session.eUDPP2PConnectState = UDP_P2P_CONN_START;
    session.nDoP2PRequestTime = 0;
    requestAt(session, session.tServerInfo[0].UDPAddr);
    LOG_D("Add P2P task!");
    const uint32_t limitMs = timeoutMs > 0 ? static_cast<uint32_t>(timeoutMs) : lifetimeMs;
    return startPhase<UDPP2PConnectTaskCB>(session, planFor(session, limitMs));
}
