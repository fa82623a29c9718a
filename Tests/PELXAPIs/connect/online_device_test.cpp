// Clients that reach a device which is logged in at the stand-in servers: across NATs, in numbers, and
// after strangers have filled its half-open records.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <future>
#include <map>

#include "Support/connect_options.h"
#include "Support/end_to_end.h"
#include "Support/log_capture.h"
#include "Support/wall_clock.h"
#include "Support/wire_peer.h"
#include "session/half_open.h"
#include "session/session_table.h"
#include "wire/knock_messages.h"
#include "wire/server_messages.h"

namespace {

using namespace std::chrono_literals;
using lab::Nat;

constexpr uint16_t kServerPort = 10240;

struct NatPair {
    Nat device;
    Nat client;
    _NAT_TYPE_E deviceType;
    _NAT_TYPE_E clientType;
};

class AcrossNats : public testing::TestWithParam<NatPair> {};

TEST_P(AcrossNats, APunchedSessionReportsBothNatTypes) {
    const NatPair& nats = GetParam();
    lab::World world({.deviceNat = nats.device, .clientNat = nats.client});
    const test::EchoDevice device(world.device);
    world.client.enter();
    const lab::Core core;

    const int32_t sid = lab::connectTo();
    ASSERT_GE(sid, 0);
    // The relay, tried beside punching, may be first; the session then moves to the direct path.
    EXPECT_TRUE(test::eventually([&] { return lab::sessionInfo(sid).Mode == CONN_MODE_P2P_MODE; }));
    const st_SInfoEx info = lab::sessionInfo(sid);
    EXPECT_EQ(info.LocalNatType, nats.clientType);
    EXPECT_EQ(info.RemoteNatType, nats.deviceType);
    EXPECT_TRUE(test::echoes(sid));
}

// Plain punching gets through every pair but a symmetric NAT against a port-restricted or symmetric one.
INSTANTIATE_TEST_SUITE_P(
    PunchablePairs, AcrossNats,
    testing::Values(NatPair{Nat::PortRestricted, Nat::PortRestricted, NAT_PORT_RESTRICTED,
                            NAT_PORT_RESTRICTED},
                    NatPair{Nat::FullCone, Nat::AddressRestricted, NAT_IP_RESTRICTED, NAT_IP_RESTRICTED},
                    NatPair{Nat::Symmetric, Nat::AddressRestricted, NAT_SYMMETRIC, NAT_IP_RESTRICTED},
                    NatPair{Nat::AddressRestricted, Nat::Symmetric, NAT_IP_RESTRICTED, NAT_SYMMETRIC}));

TEST(OnlineDevice, TakesAFullTableOfClientsAtOnceAndRefusesTheNext) {
    constexpr int32_t kSessions = pelx::kDefaultSessions;
    lab::World world;
    const test::EchoDevice device(world.device);
    world.client.enter();
    PELX_Set_Max_Session_Number(kSessions + 1);
    const lab::Core core;

    // So many handshakes at once take a sanitized build on a busy machine well past the usual time-out, which
    // is no part of what this shows: each connect waits as long as it needs.
    const auto patientConnect = [] {
        const int32_t sid = PELX_Get_SessionID();
        PELXConnectInput input = lab::connectInput();
        input.timeout = 0;
        return sid < 0 ? sid : PELX_Connect_ByUIDEx(lab::kUid, sid, &input);
    };
    std::vector<std::future<int32_t>> connects;
    for (int32_t i = 0; i < kSessions; ++i)
        connects.push_back(std::async(std::launch::async, patientConnect));
    std::vector<int32_t> sids;
    for (std::future<int32_t>& connect : connects) sids.push_back(connect.get());
    std::map<int32_t, int> failures;
    for (const int32_t sid : sids) {
        if (sid < 0) ++failures[sid];
    }
    EXPECT_THAT(failures, testing::IsEmpty()) << "codes of the connects that failed, with their counts";
    for (const int32_t sid : sids) EXPECT_TRUE(sid < 0 || test::echoes(sid)) << "session " << sid;

    EXPECT_EQ(lab::connectTo(), PELX_ER_DEVICE_EXCEED_MAX_SESSION);
    EXPECT_EQ(PELX_Get_SessionID(), kSessions) << "the SID was not given back";
}

/// Without port prediction, plain knocks cannot get through between these two NATs.
constexpr st_ConnectOption kNoPortPrediction{.IsParallel = 1, .IsLowConnectionBandwidth = 1};

TEST(OnlineDevice, AConnectThatCannotPunchThroughEndsAtItsTimeOutOrItsStopAndGivesBackTheSid) {
    lab::World world({.deviceNat = Nat::Symmetric, .clientNat = Nat::PortRestricted, .relays = false});
    const test::EchoDevice device(world.device, [] {
        test::ConnectOptionsInForce::set(kNoPortPrediction);
        lab::goOnline();
    });
    world.client.enter();
    const test::ConnectOptionsInForce options(kNoPortPrediction);
    const lab::Core core;

    PELXConnectInput input = lab::connectInput();
    input.timeout = 1;
    EXPECT_EQ(PELX_Connect_ByUIDEx(lab::kUid, PELX_Get_SessionID(), &input), PELX_ER_TIMEOUT);
    EXPECT_EQ(PELX_Get_SessionID(), 0) << "the SID was not given back";

    auto stopped = std::async(std::launch::async, [] {
        const PELXConnectInput patient = lab::connectInput();
        return PELX_Connect_ByUIDEx(lab::kUid, 0, &patient);
    });
    ASSERT_TRUE(test::eventually([] {
        const pelx::Lock lock(gSessionLock);
        return gSessionInfo[0].eUDPP2PConnectState == UDP_P2P_CONN_START;
    }));
    EXPECT_EQ(PELX_Connect_Stop_BySID(0), 0);
    EXPECT_EQ(stopped.get(), PELX_ER_CONNECT_IS_STOPPED);
    EXPECT_EQ(PELX_Get_SessionID(), 0) << "the SID was not given back";
}

/// Asks the servers to introduce a client that never answers the device's knocks.
lab::Packet abandonedRequest(uint32_t randomId) {
    P2P_REQUEST3 request{
        .ClientRandomID = randomId, .PartialMACAddr = randomId, .ClientNAT = NAT_PORT_RESTRICTED};
    pelx::fillField(request.UID, lab::kUid);
    pelx::fillField(request.Key, lab::kKey);
    return lab::makePacket(MSG_P2P_REQUEST, pelx::kP2PRequestToServer, request);
}

int takenHalfOpenRecords() {
    const pelx::Lock lock(gSessionLock);
    return static_cast<int>(std::count_if(gPreSessionInfo, gPreSessionInfo + gPreSessionNum,
                                          [](const PRE_SESSION_INFO& record) { return record.bFlag != 0; }));
}

TEST(OnlineDevice, RecyclesTheHandshakesThatStrangersAbandonAndThenLetsAClientIn) {
    lab::World world;
    test::Peer client(world.client, [](lab::Channel& parent) {
        const lab::Core core;
        parent.meet("recycled");
        EXPECT_GE(lab::connectTo(), 0);
        parent.meet("connected");
    });
    world.device.enter();
    const lab::Core core;
    lab::goOnline();

    const test::LogCapture log;
    const test::WirePeer stranger(world.client);
    const lab::Endpoint server{world.servers.address(1), kServerPort};
    const int requests = gPreSessionNum + 20;
    for (int i = 1; i <= requests; ++i) stranger.send(server, abandonedRequest(static_cast<uint32_t>(i)));
    ASSERT_TRUE(test::eventually(
        [&] { return log.count("Creating a device session recycling Task!") == gPreSessionNum; }));
    EXPECT_EQ(takenHalfOpenRecords(), gPreSessionNum);
    // A recycling task's minute counts from its first run, which has come once a pass began after its
    // creation.
    for (int pass = 0; pass < 2; ++pass) {
        const time_t end = gPELXSktaskMgrTS;
        ASSERT_TRUE(test::eventually([&] { return gPELXSktaskMgrTS != end; }));
    }

    test::passTime(61s);
    ASSERT_TRUE(test::eventually([] { return takenHalfOpenRecords() == 0; })) << takenHalfOpenRecords();
    client.meet("recycled");
    EXPECT_GE(lab::acceptClient(), 0);
    client.meet("connected");
}

}  // namespace
