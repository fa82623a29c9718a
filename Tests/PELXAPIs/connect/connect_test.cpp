// Connects where there is neither a master nor a device, so that they run until something ends them.
#include <future>

#include "Support/connect_options.h"
#include "Support/end_to_end.h"
#include "Support/log_capture.h"
#include "Support/wall_clock.h"
#include "Support/wired_session.h"
#include "connect/connect_option.h"
#include "wire/knock_messages.h"

namespace {

using namespace pelx;
using namespace std::chrono_literals;
using lab::kUid;

bool isFree(int32_t sid) {
    PELX_Check_Session_Status(sid);  // a lookup builds a slot that was never used
    return gSessionInfo[sid].bFlag == kSlotFree;
}

template <class Test>
bool comesTo(int32_t sid, Test holds) {
    return test::eventually([&] {
        const Lock lock(gSessionLock);
        return holds(gSessionInfo[sid]);
    });
}

class Connect : public testing::Test {
protected:
    using Result = std::shared_future<int32_t>;

    /// Calls that still run end with the core.
    void TearDown() override { PELX_DeInitialize(); }

    template <class Call>
    Result inBackground(Call call) {
        return calls_.emplace_back(std::async(std::launch::async, call));
    }

    /// Returns once the connect searches in that slot.
    template <class Call>
    Result running(int32_t sid, Call call) {
        const Result result = inBackground(call);
        EXPECT_TRUE(
            comesTo(sid, [](const SESSION_INFO& s) { return s.eLANSearchState == LAN_SEARCH_START; }));
        return result;
    }

    Result runningIn(int32_t sid, uint16_t port = 0) {
        return running(sid, [=] { return PELX_Connect_ByUID_Parallel_ByPort(kUid, sid, port); });
    }

    Result runningWithoutSid() {
        return running(0, [] { return PELX_Connect_ByUID(kUid); });
    }

    Result waitingIn(int32_t sid) {
        const Result result = inBackground([=] { return PELX_Connect_ByUID_Parallel(kUid, sid); });
        EXPECT_TRUE(comesTo(sid, [](const SESSION_INFO& s) { return s.bFlagOnConnect == kConnectRunning; }));
        return result;
    }

    static bool goesOn(const Result& result) { return result.wait_for(50ms) == std::future_status::timeout; }

    const std::string address_ = lab::useOneHost();
    lab::Core core_;
    std::vector<Result> calls_;
};

TEST_F(Connect, AMalformedInputIsRefusedAndLeavesTheSidReserved) {
    const struct {
        void (*spoil)(PELXConnectInput&);
        int32_t code;
    } cases[] = {
        {[](PELXConnectInput& in) { --in.cb; }, -46},
        {[](PELXConnectInput& in) { ++in.cb; }, -46},
        {[](PELXConnectInput& in) { in.data_transmit_mode = PELXDataTransmitMode(3); }, -46},
        {[](PELXConnectInput& in) { in.data_transmit_mode = PELXDataTransmitMode(-1); }, -46},
        {[](PELXConnectInput& in) { in.data_transmit_mode = PELX_DATA_TRANSMIT_INTEGRITY_MODE; }, -63},
        {[](PELXConnectInput& in) { in.authentication_type = PELXAuthenticationType(1); }, -46},
        {[](PELXConnectInput& in) { in.auth_key[7] = '\0'; }, -46},
    };
    const int32_t sid = PELX_Get_SessionID();
    for (const auto& one : cases) {
        PELXConnectInput input = lab::connectInput();
        one.spoil(input);
        EXPECT_EQ(PELX_Connect_ByUIDEx(kUid, sid, &input), one.code) << "case " << &one - cases;
    }
    EXPECT_EQ(PELX_Connect_ByUIDEx(kUid, sid, nullptr), PELX_ER_INVALID_ARG);
    EXPECT_FALSE(isFree(sid));
}

TEST_F(Connect, AMalformedUidFreesAReservedSidButNoOther) {
    const PELXConnectInput keyless = lab::connectInput("");
    for (const char* uid : {"NINETEENCHARACTERS1", static_cast<const char*>(nullptr)}) {
        EXPECT_EQ(PELX_Connect_ByUIDEx(uid, PELX_Get_SessionID(), &keyless), PELX_ER_INVALID_UID);
        EXPECT_TRUE(isFree(0));
    }
    ASSERT_EQ(PELX_OpenUDP_P2PSocket(), 0);
    const int32_t connected = test::wireSession({"127.0.0.1", 9});
    EXPECT_EQ(PELX_Connect_UDP("short", connected, 0, nullptr), PELX_ER_INVALID_UID);
    EXPECT_EQ(PELX_Check_Session_Status(connected), 0);
}

TEST_F(Connect, OnlyAReservedAndIdleSidIsTaken) {
    const int32_t busy = PELX_Get_SessionID();
    const Result first = runningIn(busy);
    const int32_t connected = test::wireSession({"127.0.0.1", 9});
    const PELXConnectInput input = lab::connectInput();
    for (const int32_t sid : {busy, connected, 5, kDefaultSessions}) {
        EXPECT_EQ(PELX_Connect_ByUIDEx(kUid, sid, &input), PELX_ER_INVALID_SID) << sid;
        EXPECT_EQ(PELX_Connect_ByUID_Parallel_ByPort(kUid, sid, 1), PELX_ER_INVALID_SID) << sid;
        EXPECT_EQ(PELX_Connect_UDP(kUid, sid, 0, nullptr), PELX_ER_INVALID_SID) << sid;
    }
    EXPECT_EQ(PELX_Connect_ByUIDEx(kUid, PELX_ANY_SID, &input), PELX_ER_INVALID_SID);
    EXPECT_EQ(PELX_Connect_ByUID_Parallel(kUid, -1), PELX_ER_INVALID_SID);
    EXPECT_EQ(PELX_Connect_ByUID_Parallel(kUid, kDefaultSessions), PELX_ER_EXCEED_MAX_SESSION);
    EXPECT_EQ(PELX_Connect_Stop_BySID(kDefaultSessions), PELX_ER_INVALID_SID);
    EXPECT_TRUE(goesOn(first));

    while (PELX_Get_SessionID() >= 0) {
    }
    EXPECT_EQ(PELX_Connect_ByUID_Parallel(kUid, PELX_ANY_SID), PELX_ER_EXCEED_MAX_SESSION);
}

TEST_F(Connect, EachKindOfConnectHeedsOnlyItsOwnStop) {
    const Result reserved = runningIn(PELX_Get_SessionID());
    PELX_Connect_Stop();
    EXPECT_TRUE(goesOn(reserved));
    EXPECT_EQ(PELX_Connect_Stop_BySID(0), 0);
    EXPECT_EQ(reserved.get(), PELX_ER_CONNECT_IS_STOPPED);
    EXPECT_TRUE(isFree(0));

    const Result own = runningWithoutSid();
    EXPECT_EQ(PELX_Connect_Stop_BySID(0), 0);
    EXPECT_TRUE(goesOn(own));
    PELX_Connect_Stop();
    EXPECT_EQ(own.get(), PELX_ER_CONNECT_IS_STOPPED);
    EXPECT_TRUE(isFree(0));
}

TEST_F(Connect, OthersWaitForAConnectWithoutSidAndCanBeStoppedMeanwhile) {
    const Result own = runningWithoutSid();
    const Result stopped = waitingIn(PELX_Get_SessionID());
    const Result patient = waitingIn(PELX_Get_SessionID());
    PELX_Connect_Stop_BySID(1);
    EXPECT_EQ(stopped.get(), PELX_ER_CONNECT_IS_STOPPED);
    EXPECT_TRUE(isFree(1));
    EXPECT_TRUE(comesTo(2, [](const SESSION_INFO& s) { return s.eLANSearchState == LAN_SEARCH_NONE; }));

    PELX_Connect_Stop();
    EXPECT_EQ(own.get(), PELX_ER_CONNECT_IS_STOPPED);
    EXPECT_TRUE(comesTo(2, [](const SESSION_INFO& s) { return s.eLANSearchState == LAN_SEARCH_START; }));
}

TEST_F(Connect, OneThatWaitsForItsTurnEndsAtItsOwnTimeOut) {
    const Result own = runningWithoutSid();
    PELXConnectInput input = lab::connectInput();
    input.timeout = 1;
    const int32_t sid = PELX_Get_SessionID();
    const Result limited = inBackground([=] { return PELX_Connect_ByUIDEx(kUid, sid, &input); });
    EXPECT_EQ(limited.get(), PELX_ER_TIMEOUT);
    EXPECT_TRUE(goesOn(own)) << "the connect waited for the other's end, past its own time-out";
    EXPECT_TRUE(isFree(sid));
    // So does one that takes its own SID, which waits for the turn before it takes a slot.
    const Result anySid = inBackground([=] { return PELX_Connect_UDP(kUid, PELX_ANY_SID, 0, &input); });
    EXPECT_EQ(anySid.get(), PELX_ER_TIMEOUT);
    EXPECT_TRUE(goesOn(own));
    PELX_Connect_Stop();
    EXPECT_EQ(own.get(), PELX_ER_CONNECT_IS_STOPPED);
}

TEST_F(Connect, TheStopOfTheCoreEndsRunningAndWaitingConnects) {
    runningWithoutSid();
    waitingIn(PELX_Get_SessionID());
    inBackground([] { return PELX_Connect_ByUID(kUid); });
    EXPECT_EQ(PELX_DeInitialize(), 0);
    for (const Result& call : calls_) EXPECT_EQ(call.get(), PELX_ER_NOT_INITIALIZED);

    const PELXConnectInput input = lab::connectInput();
    EXPECT_EQ(PELX_Connect_ByUIDEx(kUid, 0, &input), PELX_ER_NOT_INITIALIZED);
    EXPECT_EQ(PELX_Connect_Stop_BySID(0), PELX_ER_NOT_INITIALIZED);
}

TEST_F(Connect, ClosingTheSidEndsTheConnectAndSparesTheSlotsNextSession) {
    const Result closed = runningIn(PELX_Get_SessionID());
    {
        const ControlLock lock;
        PELX_Session_Close(0);
        EXPECT_EQ(test::wireSession({"127.0.0.1", 9}), 0);
    }
    EXPECT_EQ(closed.get(), PELX_ER_INVALID_SID);
    EXPECT_EQ(PELX_Check_Session_Status(0), 0);
}

TEST_F(Connect, ItEndsAtItsTimeOutOrAfterAMinuteWithoutMasters) {
    PELXConnectInput input = lab::connectInput();
    input.timeout = 30;
    const int32_t sid = PELX_Get_SessionID();
    const Result limited = running(sid, [=] { return PELX_Connect_ByUIDEx(kUid, sid, &input); });
    const Result unlimited = runningIn(PELX_Get_SessionID());
    // A clock that NTP sets during the connect moves neither end.
    for (const auto move : {1h, -2h}) {
        test::shiftWallClock(move);
        EXPECT_TRUE(goesOn(limited) && goesOn(unlimited)) << move.count();
    }
    test::shiftWallClock(1h);
    test::passTime(30s);
    EXPECT_EQ(limited.get(), PELX_ER_TIMEOUT);
    EXPECT_TRUE(goesOn(unlimited));
    test::passTime(30s);
    EXPECT_EQ(unlimited.get(), PELX_ER_MASTER_NOT_RESOLVED);
    EXPECT_TRUE(isFree(0) && isFree(1));
}

TEST_F(Connect, ATakenPortFailsEveryConnectWithoutBlockingTheNext) {
    const test::WirePeer squatter({"0.0.0.0", 0});
    PELX_DeInitialize();
    ASSERT_EQ(PELX_Initialize2(squatter.endpoint().port), 0);
    EXPECT_EQ(PELX_Connect_ByUID(kUid), PELX_ER_SOCKET_FAILED);
    EXPECT_EQ(inBackground([] { return lab::connectTo(); }).get(), PELX_ER_SOCKET_FAILED);
    EXPECT_TRUE(isFree(0));
}

TEST_F(Connect, AConnectedSessionSucceedsWhateverElseWasSaidAndKnocksUntilTheDeviceIsHeard) {
    test::WirePeer device;
    const Result result = runningIn(PELX_Get_SessionID(), 77);
    ClientRandomID id;
    {
        const ControlLock lock;
        SESSION_INFO& session = gSessionInfo[0];
        id = session.sClientRandomID;
        session.bFlagDeviceFullSession = true;
        session.nRemoteProtocolVersion = kProtocolVersion;
        _SetSendPath(kPathP2P, session, gP2PConn, device.address());
    }
    EXPECT_EQ(result.get(), 0);

    device.expect(MSG_P2P_KNOCK_R_BY_PORT);
    const lab::Packet repeated = device.expect(MSG_P2P_KNOCK_R_BY_PORT);
    EXPECT_EQ(repeated.as<P2P_KNOCK_DEVICE2>().PELXPort, 77);
    EXPECT_EQ(repeated.as<P2P_KNOCK_DEVICE2>().ClientRandomID, id.nRandomID);

    device.send(repeated.from, lab::makeData(MSG_P2P_PACKET_D2C, kDeviceToClient, id, "here"));
    EXPECT_EQ(test::readText(0), "here");
    device.drain(MSG_P2P_KNOCK_R_BY_PORT);
    EXPECT_FALSE(device.waitFor(MSG_P2P_KNOCK_R_BY_PORT, 700ms));
}

TEST_F(Connect, TheNatIsLearntAfreshAfterAPauseUnlessAnotherConnectRuns) {
    const test::LogCapture log;
    const auto refreshesAfter = [&](std::chrono::seconds pause) {
        test::passTime(pause);
        const int32_t sid = PELX_Get_SessionID();
        const Result result = runningIn(sid);
        PELX_Connect_Stop_BySID(sid);
        result.wait();
        return log.count("Refresh NAT type!");
    };
    EXPECT_EQ(refreshesAfter(0s), 1);
    EXPECT_EQ(refreshesAfter(10s), 1);
    EXPECT_EQ(refreshesAfter(15s), 2);
    runningIn(PELX_Get_SessionID());
    EXPECT_EQ(refreshesAfter(25s), 2);
}

TEST(ConnectOption, FieldsAreTakenUpToTheFirstBadOne) {
    const st_ConnectOption option{0, 1, 2, 1, 1};
    EXPECT_EQ(PELX_Set_Connection_Option(&option), PELX_ER_INVALID_ARG);
    EXPECT_FALSE(gsConnectOption.IsParallel);
    EXPECT_TRUE(gsConnectOption.IsLowConnectionBandwidth);
    EXPECT_FALSE(gsConnectOption.IsP2PRequestRoundRobin || gsConnectOption.IsServer);
    EXPECT_EQ(PELX_Set_Connection_Option(nullptr), PELX_ER_INVALID_ARG);

    test::ConnectOptionsInForce::set(test::ConnectOptionsInForce::kDefaults);
}

}  // namespace
