#include "connect/decisions.h"

#include "Support/wired_session.h"
#include "connect/server_verdicts.h"
#include "core/stamps.h"
#include "nat/nat_track.h"

namespace {

using namespace pelx;

constexpr int8_t kSilent = 0;
constexpr int8_t kAwake = -1;
constexpr int8_t kAbsent = PELX_ER_CAN_NOT_FIND_DEVICE;
constexpr int8_t kAsleep = PELX_ER_DEVICE_IS_SLEEP;

struct Answer {
    int8_t status;
    uint8_t version = 29;
    int32_t lastLoginMs = -1;
};

/// A connecting session that no task moves, since the test holds the ControlLock.
class Decisions : public testing::Test {
protected:
    SESSION_INFO& fresh() {
        _ReleaseSessionWithSID(0);
        return *__Get_Free_Session();
    }

    static void answer(SESSION_INFO& session, const std::vector<Answer>& answers, int secondsAgo = 0) {
        SERVER_INFO* server = session.tServerInfo;
        for (const Answer& one : answers) {
            server->UDPAddr = test::addressOf({"127.0.0.1", 10240});
            server->nErrcode = one.status;
            server->nVersion = one.version;
            server->nLastLoginTime = one.lastLoginMs;
            ++server;
        }
        session.tvFirstSleep = stampNow();
        session.tvFirstSleep.tv_sec -= secondsAgo;
    }

    SESSION_INFO& prechecked(_NAT_TYPE_E deviceNat) {
        SESSION_INFO& session = fresh();
        session.eUDPPreConnectState = UDP_PRECHECK_R_RECIEVED;
        session.nConntPathVersion = kParallelPathVersion;
        session.NatType = static_cast<uint8_t>(deviceNat);
        return session;
    }

    test::StartedCore core_;
    ControlLock lock_;
};

TEST_F(Decisions, EachRefusalHasItsCodeAndOutranksTheOnesAfterIt) {
    const struct {
        void (*refuse)(SESSION_INFO&);
        int32_t code;
    } weakestFirst[] = {
        {[](SESSION_INFO& s) { s.bFlagDeviceNoRelay = s.bStopConnect = true; }, 0},
        {[](SESSION_INFO& s) { s.bFlagAuthenticationResult = kAuthDisabled; }, -69},
        {[](SESSION_INFO& s) { s.bFlagAuthenticationResult = kAuthWrongKey; }, -68},
        {[](SESSION_INFO& s) { s.bFlagByPortRejected = true; }, -67},
        {[](SESSION_INFO& s) { answer(s, {{kAsleep}}); }, -64},
        {[](SESSION_INFO& s) { s.eUDPRelayConnectState = UDP_RELAY_REQUEST_INPROGRESS; }, -43},
        {[](SESSION_INFO& s) { s.bFlagDeviceFullSession = true; }, -48},
        {[](SESSION_INFO& s) { s.bFlagDeviceNOTListen = true; }, -24},
        {[](SESSION_INFO& s) { s.nRemoteProtocolVersion = 7; }, -48},
        {[](SESSION_INFO& s) { s.bParallel = true; }, -27},
    };
    SESSION_INFO& session = fresh();
    for (const auto& step : weakestFirst) {
        step.refuse(session);
        EXPECT_EQ(CheckConnectErrors(session), step.code) << "step " << &step - weakestFirst;
    }
}

constexpr TCPConnectState kTcp[] = {TCP_CONN_TO_MASTER_TIMEOUT, TCP_QUERY_DEVICE_TIMEOUT,
                                    TCP_CONN_TO_SERVER_TIMEOUT, TCP_PRECHECK_R_RECIEVED,
                                    TCP_PRECHECK_TIMEOUT,       TCP_CONN_TO_SERVER_START};

TEST_F(Decisions, OnceLanAndUdpHaveFailedTheTcpPathDecides) {
    const struct {
        UDPPreConnectState udp;
        int8_t said;
        int32_t results[std::size(kTcp)];
        LanSearchState lan = LAN_SEARCH_TIMEOUT;
        bool tcpOnly = false;
    } cases[] = {
        {UDP_QUERY_DEVICE_TIMEOUT, kSilent, {-60, -60, -33, 3, -19, 0}},
        {UDP_QUERY_DEVICE_TIMEOUT, kAsleep, {-60, -60, -33, 3, -64, 0}, LAN_SEARCH_SKIPPED},
        {UDP_QUERY_DEVICE_TIMEOUT, kSilent, {0, 0, 0, 0, 0, 0}, LAN_SEARCH_START},
        {UDP_HELLO_SERVER_TIMEOUT, kSilent, {-1, -1, -1, 3, -1, 0}},
        {UDP_HELLO_SERVER_TIMEOUT, kAbsent, {-1, -1, -1, 3, -19, 0}},
        {UDP_HELLO_SERVER_TIMEOUT, kAsleep, {-1, -1, -1, 3, -64, 0}},
        {UDP_PRECHECK_TIMEOUT, kSilent, {-19, -19, -19, 3, -19, 0}},
        {UDP_PRECHECK_TIMEOUT, kAsleep, {-64, -64, -64, 3, -64, 0}},
        {UDP_QUERY_DEVICE_NONE, kSilent, {-32, -32, -33, 3, -19, 0}, LAN_SEARCH_START, true},
    };
    for (const auto& row : cases) {
        for (size_t column = 0; column < std::size(kTcp); ++column) {
            SESSION_INFO& session = fresh();
            session.eLANSearchState = row.lan;
            session.eUDPPreConnectState = row.udp;
            session.eTCPConnectState = kTcp[column];
            answer(session, {{row.said}});
            gbTcpRelayMode = row.tcpOnly;
            EXPECT_EQ(CheckPreConnectState(session, 10), row.results[column])
                << "row " << &row - cases << ", column " << column;
        }
    }
}

TEST_F(Decisions, UdpGetsLongerToCatchUpWithTcpWhereItHasWorked) {
    for (const bool udpWorked : {false, true}) {
        SESSION_INFO& session = fresh();
        session.eTCPConnectState = TCP_PRECHECK_R_RECIEVED;
        session.eParellelConnectAbility = PARALLEL_CONNECT_SUPPORT;
        session.bGotUDPPacket = udpWorked;
        EXPECT_EQ(CheckPreConnectState(session, udpWorked ? 4999 : 1499), CONNECT_GOES_ON);
        EXPECT_EQ(CheckPreConnectState(session, 1), CONNECT_GOES_ON);
        EXPECT_EQ(CheckPreConnectState(session, 0), ONLY_TCP_PRECKECK_R_RECIEVED);
        session.bFlagNoTcpRelay = true;
        EXPECT_EQ(CheckPreConnectState(session, 0), CONNECT_GOES_ON);
    }
}

TEST_F(Decisions, ThePrecheckEndsWhenAllServersMissTheDeviceOrOneHasItAndTheLanHadItsChance) {
    SESSION_INFO& session = fresh();
    session.eLANSearchState = LAN_SEARCH_START;
    session.eUDPPreConnectState = UDP_PRECHECK_START;
    answer(session, {{kAbsent}, {kSilent}});
    EXPECT_EQ(CheckPreConnectState(session, 10), CONNECT_GOES_ON);
    answer(session, {{kAbsent}, {kAbsent}});
    EXPECT_EQ(CheckPreConnectState(session, 10), PELX_ER_DEVICE_OFFLINE);

    session.eUDPPreConnectState = UDP_PRECHECK_R_RECIEVED;
    session.eParellelConnectAbility = PARALLEL_CONNECT_NOT_SUPPORT;
    EXPECT_EQ(CheckPreConnectState(session, 10), CONNECT_GOES_ON);
    session.eLANSearchState = LAN_SEARCH_TIMEOUT;
    EXPECT_EQ(CheckPreConnectState(session, 10), UDP_PRECHECK_DONE);
}

TEST_F(Decisions, ServersThatDisagreeAboutSleepGetTimeAndThenTheFreshestWins) {
    const struct {
        const char* what;
        std::vector<Answer> answers;
        int secondsAgo;
        bool asleep;
    } cases[] = {
        {"no server", {}, 3, false},
        {"all agree", {{kAsleep}, {kAsleep}}, 0, true},
        {"old server, early", {{kAwake, 17}, {kAsleep}}, 0, false},
        {"old server, late", {{kAwake, 17}, {kAsleep}}, 3, true},
        {"freshest sleeps, early", {{kAwake, 18, 9000}, {kAsleep, 18, 1000}}, 0, false},
        {"freshest sleeps, late", {{kAwake, 18, 9000}, {kAsleep, 18, 1000}}, 3, true},
        {"freshest is awake", {{kAsleep, 18, 9000}, {kAwake, 18, 1000}}, 3, false},
        {"the first wins a tie", {{kAwake, 18, 1000}, {kAsleep, 18, 1000}}, 3, false},
        {"stale", {{kSilent}, {kAsleep, 18, 600000}}, 3, false},
        {"undated", {{kSilent}, {kAsleep}}, 3, false},
    };
    for (const auto& one : cases) {
        SESSION_INFO& session = fresh();
        answer(session, one.answers, one.secondsAgo);
        EXPECT_EQ(isDeviceSleep(session, 2000), one.asleep) << one.what;
    }
}

TEST_F(Decisions, SleepDoesNotCountForADeviceThatIsWokenOrCameToItsRelay) {
    SESSION_INFO& session = fresh();
    answer(session, {{kAsleep}});
    gEnableAutoWakeUp = true;
    EXPECT_FALSE(isDeviceSleep(session, 0));
    gEnableAutoWakeUp = false;
    session.eTCPConnectState = TCP_RELAY_SESSION_INFO_REQUEST_CHOSEN;
    EXPECT_FALSE(isDeviceSleep(session, 0));
    session.eTCPConnectState = TCP_RELAY_CONN_TIMEOUT;
    EXPECT_TRUE(isDeviceSleep(session, 0));
    session.eUDPRelayConnectState = UDP_RELAY_SESSION_INFO_REQUEST_START;
    EXPECT_FALSE(isDeviceSleep(session, 0));
}

TEST_F(Decisions, OnlyTheParallelStrategyPunchesTowardsAStrictNatAndNeitherTowardsTcp) {
    const sockaddr_in wan = lab::toAddress({"198.51.100.7", 4000});
    addNatRecord(gNatTrack, test::addressOf({"198.51.100.1", 10240}), wan);
    addNatRecord(gNatTrack, test::addressOf({"198.51.100.2", 10240}), wan);
    ASSERT_EQ(getMyNat(), NAT_PORT_RESTRICTED);

    const struct {
        int32_t (*check)(SESSION_INFO&);
        _NAT_TYPE_E deviceNat;
        UDPP2PConnectState p2p;
        bool relayBegins;
    } cases[] = {
        {CheckUDPParellelConnectState, NAT_SYMMETRIC, UDP_P2P_CONN_START, true},
        {CheckUDPParellelConnectState, TCP_USE_ONLY, UDP_P2P_CONN_SKIPPED, true},
        {CheckUDPSequentialConnectState, NAT_PORT_RESTRICTED, UDP_P2P_CONN_START, false},
        {CheckUDPSequentialConnectState, NAT_SYMMETRIC, UDP_P2P_CONN_SKIPPED, true},
    };
    for (const auto& one : cases) {
        SCOPED_TRACE(&one - cases);
        SESSION_INFO& session = prechecked(one.deviceNat);
        EXPECT_EQ(one.check(session), CONNECT_GOES_ON);
        EXPECT_EQ(session.eUDPP2PConnectState, one.p2p);
        EXPECT_EQ(session.eUDPRelayConnectState != UDP_RELAY_CONN_NONE, one.relayBegins);
    }
}

TEST_F(Decisions, ThePathsEndWithTheBestThatWorkedOrWhenAllHaveFailed) {
    const struct {
        UDPP2PConnectState p2p;
        UDPRelayConnectState relay;
        int32_t parallel;
        int32_t sequential;
    } cases[] = {
        {UDP_P2P_CONN_SUCCES, UDP_RELAY_CONN_SUCCESS, 4, 4},
        {UDP_P2P_CONN_START, UDP_RELAY_CONN_SUCCESS, 5, 5},
        {UDP_P2P_CONN_TIMEOUT, UDP_RELAY_REQUEST_START, 0, 0},
        {UDP_P2P_CONN_START, UDP_RELAY_CONN_TIMEOUT, 0, -42},
        {UDP_P2P_CONN_TIMEOUT, UDP_RELAY_CONN_TIMEOUT, -42, -42},
        {UDP_P2P_CONN_SKIPPED, UDP_RELAY_CONN_TIMEOUT, -42, -42},
    };
    SESSION_INFO& session = prechecked(NAT_UNKNOWN);
    for (const auto& one : cases) {
        SCOPED_TRACE(&one - cases);
        session.eUDPP2PConnectState = one.p2p;
        session.eUDPRelayConnectState = one.relay;
        EXPECT_EQ(CheckUDPParellelConnectState(session), one.parallel);
        EXPECT_EQ(CheckUDPSequentialConnectState(session), one.sequential);
    }

    session.bFlagNoTcpRelay = true;
    for (const auto& [state, result] : {std::pair{TCP_RELAY_REQUEST_START, -40},
                                        {TCP_RELAY_REQUEST_TIMEOUT, -42},
                                        {TCP_RELAY_CONN_TIMEOUT, -42},
                                        {TCP_RELAY_CONN_SUCCESS, 6}}) {
        session.eTCPConnectState = state;
        EXPECT_EQ(CheckTCPConnectState(session), result);
    }
}

}  // namespace
