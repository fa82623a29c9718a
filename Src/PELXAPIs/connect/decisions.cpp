#include "connect/decisions.h"

#include "connect/phase_tasks.h"
#include "connect/server_verdicts.h"
#include "core/core_log.h"
#include "core/running.h"
#include "core/settings.h"
#include "nat/nat_track.h"
#include "servers/master_resolver.h"

using namespace pelx;

std::atomic<bool> gbStopConnect{false};

namespace {

constexpr int32_t kStopRequested = 2;

/// From this protocol version on, a device that is not listening counts as one without a free session.
constexpr uint8_t kListensForGoodVersion = 7;

/// How long UDP may lag behind TCP, in a network that has let no UDP answer through and in one that has.
constexpr uint32_t kSilentUdpGraceMs = 1500;
constexpr uint32_t kWorkingUdpGraceMs = 5000;

constexpr uint32_t kParallelP2PMs = 60000;
constexpr uint32_t kSequentialP2PMs = 6000;

/// NAT types grow with their strictness. Beyond this sum, punching is not worth holding up the relay.
constexpr uint32_t kPunchableNatSum = NAT_PORT_RESTRICTED + NAT_PORT_RESTRICTED;

bool relayHasBegun(const SESSION_INFO& session) {
    return session.eUDPRelayConnectState >= UDP_RELAY_REQUEST_INPROGRESS ||
           session.eTCPConnectState >= TCP_RELAY_REQUEST_INPROGRESS;
}

bool lanIsOver(const SESSION_INFO& session) {
    return session.eLANSearchState == LAN_SEARCH_TIMEOUT || session.eLANSearchState == LAN_SEARCH_SKIPPED;
}

/// A device that takes only one path at a time must get its chance on the LAN first.
bool mayLeaveLan(const SESSION_INFO& session) {
    return session.eParellelConnectAbility == PARALLEL_CONNECT_SUPPORT || lanIsOver(session);
}

int32_t whyDeviceIsMissing(const SESSION_INFO& session) {
    return isDeviceSleep(session, 0) ? PELX_ER_DEVICE_IS_SLEEP : PELX_ER_CAN_NOT_FIND_DEVICE;
}

/// What the TCP path makes of a connect that has nothing else.
int32_t tcpVerdict(const SESSION_INFO& session, int32_t withoutMaster) {
    switch (session.eTCPConnectState) {
        case TCP_CONN_TO_MASTER_TIMEOUT:
        case TCP_QUERY_DEVICE_TIMEOUT:
            return withoutMaster;
        case TCP_CONN_TO_SERVER_TIMEOUT:
            return PELX_ER_TCP_SERVER_CONNECT_FAILED;
        case TCP_PRECHECK_R_RECIEVED:
            return ONLY_TCP_PRECKECK_R_RECIEVED;
        case TCP_PRECHECK_TIMEOUT:
            return whyDeviceIsMissing(session);
        default:
            return CONNECT_GOES_ON;
    }
}

/// When TCP has failed as well, the code tells how far UDP came.
int32_t verdictAfterUdpFailed(const SESSION_INFO& session) {
    const int32_t overTcp = tcpVerdict(session, PELX_ER_MASTER_NOT_RESPONDING);
    if (overTcp >= 0 || session.eUDPPreConnectState == UDP_QUERY_DEVICE_TIMEOUT) return overTcp;
    const bool reachedServer =
        session.eUDPPreConnectState == UDP_PRECHECK_TIMEOUT ||
        (session.eTCPConnectState == TCP_PRECHECK_TIMEOUT && _IsAnyServerResponsed(session));
    return reachedServer ? whyDeviceIsMissing(session) : PELX_ER_FAIL;
}

bool givesUpOnUdp(SESSION_INFO& session, uint32_t elapsedMs) {
    if (session.bFlagNoTcpRelay || session.eTCPConnectState != TCP_PRECHECK_R_RECIEVED) return false;
    if (session.nRecvTCPPrecheckRTime >= (session.bGotUDPPacket ? kWorkingUdpGraceMs : kSilentUdpGraceMs)) {
        if (elapsedMs > 0) {
            LOG_D(
                "  [CheckPreConnectState] Received TCP_PRECHECK_R_RECIEVED  when  eUDPPreConnectState == "
                "UDP_QUERY_DEVICE_START");
        }
        if (mayLeaveLan(session)) return true;
    }
    session.nRecvTCPPrecheckRTime += elapsedMs;
    return false;
}

bool isPrechecking(const SESSION_INFO& session) {
    return session.eUDPPreConnectState == UDP_PRECHECK_START ||
           session.eTCPConnectState == TCP_PRECHECK_START;
}

void startNextPreConnectPhase(SESSION_INFO& session) {
    if (session.eUDPPreConnectState == UDP_QUERY_DEVICE_R_RECIEVED) {
        AddHelloServerTask(session);
    } else if (session.eUDPPreConnectState == UDP_HELLO_SERVER_R_RECIEVED) {
        AddUDPPreCheckTask(session);
    }
}

bool p2pIsDue(const SESSION_INFO& session) {
    return session.eUDPPreConnectState == UDP_PRECHECK_R_RECIEVED &&
           session.eUDPP2PConnectState == UDP_P2P_CONN_NONE;
}

bool p2pIsOver(const SESSION_INFO& session) {
    return session.eUDPP2PConnectState == UDP_P2P_CONN_TIMEOUT ||
           session.eUDPP2PConnectState == UDP_P2P_CONN_SKIPPED;
}

void startP2PUnless(bool hopeless, SESSION_INFO& session, uint32_t lifetimeMs) {
    if (hopeless) {
        session.eUDPP2PConnectState = UDP_P2P_CONN_SKIPPED;
    } else {
        AddUDPP2PConnectTask(session, lifetimeMs);
    }
}

ConnectOutcome udpOutcome(const SESSION_INFO& session) {
    if (session.eUDPP2PConnectState == UDP_P2P_CONN_SUCCES) return CONNECTED_BY_P2P;
    return session.eUDPRelayConnectState == UDP_RELAY_CONN_SUCCESS ? CONNECTED_BY_UDP_RELAY : CONNECT_GOES_ON;
}

}  // namespace

int32_t _IsStopSearchDevice(const SESSION_INFO& session) {
    return (session.bParallel ? session.bStopConnect : gbStopConnect.load()) ? kStopRequested : 0;
}

int32_t CheckConnectErrors(const SESSION_INFO& session) {
    if (!coreRunning()) return PELX_ER_NOT_INITIALIZED;
    if (_IsStopSearchDevice(session) != 0) return PELX_ER_CONNECT_IS_STOPPED;
    if (session.bFlagDeviceNOTListen) {
        LOG_E("[PELX_Connect] PELX_Connect() failed!! target device is not on listening ....");
        return session.nRemoteProtocolVersion < kListensForGoodVersion ? PELX_ER_DEVICE_NOT_LISTENING
                                                                       : PELX_ER_DEVICE_EXCEED_MAX_SESSION;
    }
    if (session.bFlagDeviceFullSession) return PELX_ER_DEVICE_EXCEED_MAX_SESSION;
    if (session.bFlagDeviceNoRelay && relayHasBegun(session)) {
        LOG_E("[PELX_Connect] PELX_Connect() failed!! target device not support relay....");
        return PELX_ER_DEVICE_NO_RELAY;
    }
    if (isDeviceSleep(session, kServersAgreeWithinMs)) {
        LOG_E("[CheckConnectErrors] - Device is in sleep");
        return PELX_ER_DEVICE_IS_SLEEP;
    }
    if (session.bFlagByPortRejected) {
        LOG_E("[CheckConnectErrors] - Port reject");
        return PELX_ER_PORT_REJECTED;
    }
    if (session.bFlagAuthenticationResult == kAuthWrongKey) {
        LOG_E("[CheckConnectErrors] - Wrong auth key");
        return PELX_ER_WRONG_AUTH_KEY;
    }
    if (session.bFlagAuthenticationResult == kAuthDisabled) {
        LOG_E("[CheckConnectErrors] - Device disable authentication");
        return PELX_ER_DEVICE_AUTH_DISABLED;
    }
    return CONNECT_GOES_ON;
}

int32_t CheckPreConnectState(SESSION_INFO& session, uint32_t elapsedMs) {
    if (session.eLANSearchState == LAN_SEARCH_TIMEOUT &&
        pelx_get_master_resolved_status(session) == RESOLVE_FAILED) {
        return PELX_ER_MASTER_NOT_RESOLVED;
    }
    if (lanIsOver(session) && session.eUDPPreConnectState < UDP_QUERY_DEVICE_NONE) {
        if (const int32_t verdict = verdictAfterUdpFailed(session); verdict != CONNECT_GOES_ON)
            return verdict;
    }
    if (givesUpOnUdp(session, elapsedMs)) return ONLY_TCP_PRECKECK_R_RECIEVED;
    if (isPrechecking(session) && _IsAllServerResponseDeviceNotLogin(session)) return PELX_ER_DEVICE_OFFLINE;
    if (gbTcpRelayMode != 0) {
        const int32_t verdict = tcpVerdict(session, PELX_ER_TCP_MASTER_NOT_RESPONDING);
        if (verdict != CONNECT_GOES_ON) return verdict;
    }

    startNextPreConnectPhase(session);
    const bool done = session.eUDPPreConnectState == UDP_PRECHECK_R_RECIEVED && mayLeaveLan(session);
    return done ? UDP_PRECHECK_DONE : CONNECT_GOES_ON;
}

int32_t CheckUDPParellelConnectState(SESSION_INFO& session) {
    if (p2pIsOver(session) && session.eUDPRelayConnectState == UDP_RELAY_CONN_TIMEOUT)
        return PELX_ER_CONNECT_FAILED;
    if (p2pIsDue(session)) {
        LOG_D("  [CheckPreConnectState] MyNAT[%d] remoteNAT[%u]", getMyNat(), session.NatType);
        startP2PUnless(session.NatType == TCP_USE_ONLY, session, kParallelP2PMs);
        AddUDPRelayConnectTask(session);
    }
    return udpOutcome(session);
}

int32_t CheckUDPSequentialConnectState(SESSION_INFO& session) {
    if (session.eUDPRelayConnectState == UDP_RELAY_CONN_TIMEOUT) return PELX_ER_CONNECT_FAILED;
    if (p2pIsDue(session)) {
        const uint32_t natSum = uint32_t{getMyNat()} + session.NatType;
        startP2PUnless(natSum > kPunchableNatSum, session, kSequentialP2PMs);
    }
    if (p2pIsOver(session) && session.eUDPRelayConnectState == UDP_RELAY_CONN_NONE)
        AddUDPRelayConnectTask(session);
    return udpOutcome(session);
}

int32_t CheckTCPConnectState(const SESSION_INFO& session) {
    const TCPConnectState state = session.eTCPConnectState;
    if (state == TCP_RELAY_REQUEST_TIMEOUT || state == TCP_RELAY_CONN_TIMEOUT) return PELX_ER_CONNECT_FAILED;
    if (state == TCP_RELAY_CONN_SUCCESS) return CONNECTED_BY_TCP_RELAY;
    if (session.bFlagNoTcpRelay) return PELX_ER_UID_REFUSED;
    return CONNECT_GOES_ON;
}
