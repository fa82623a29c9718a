#include "servers/master_query.h"

#include <future>

#include "PELXAPIs/servers/servers_fixture.h"
#include "Support/log_capture.h"
#include "nat/nat_track.h"
#include "servers/master_tcp.h"

using namespace pelx;
using namespace test;

namespace {

std::string unit(int8_t type, const std::string& data) {
    return lab::toBytes(QovaDataUnit_s{type, 0, static_cast<uint16_t>(data.size())}) + data;
}

std::string groupUnit(VPG group = kGroup) {
    return unit(QDU_TYPE_VPG, lab::toBytes(group));
}

std::string listUnit(const std::string& host) {
    return unit(QDU_TYPE_P2PSERV_LIST, lab::toBytes(serverAt(host)));
}

lab::Packet answer(std::string_view uid, const std::string& units, uint16_t count = 2) {
    DEVICE_INFO5 info{.YourWanIP = lab::toAddress({"198.51.100.7", 4000}), .QDUNum = count};
    fillField(info.UID, uid);
    return lab::makePacket(MSG_QUERY_DEVICE5_R, kToMaster, lab::toBytes(info) + units);
}

class Masters : public testing::Test {
protected:
    static std::future<int32_t> query(SESSION_INFO& session, bool overTcp = false) {
        return std::async(std::launch::async, QueryP2PServerList, std::ref(session), overTcp);
    }

    /// Returns once the packet has been handled, which the packet behind it shows.
    void deliver(const lab::Packet& packet, const WirePeer& from) {
        const int before = log_.count("MSG_QUERY_DEVICE5_R_OTHER");
        from.send(core_.endpoint(), packet);
        master_.send(core_.endpoint(), lab::makePacket(MSG_QUERY_DEVICE5_R_OTHER, kToMaster));
        ASSERT_TRUE(eventually([&] { return log_.count("MSG_QUERY_DEVICE5_R_OTHER") > before; }));
    }

    LogCapture log_;
    StartedCore core_;
    WirePeer master_{lab::Endpoint{"127.0.0.2", 10240}};
};

TEST_F(Masters, AreAskedAgainUntilOneAnswersAndNotAtAllForAKnownList) {
    SESSION_INFO& device = withMasters(loggingIn(kDeviceUid));
    auto result = query(device);
    master_.expect(MSG_QUERY_DEVICE5);
    const lab::Packet again = master_.expect(MSG_QUERY_DEVICE5);
    EXPECT_EQ(again.header.Flag, 0x18);
    EXPECT_EQ(again.body.substr(0, 20), kDeviceUid);
    EXPECT_EQ(again.body.substr(36), "\x06\x01");

    master_.send(again.from,
                 answer(kDeviceUid, groupUnit() + unit(QDU_TYPE_WAN_ADDR, "odd") + listUnit("10.0.0.1"), 3));
    EXPECT_EQ(result.get(), 0);
    EXPECT_EQ(serversOf(kDeviceUid), Hosts{"10.0.0.1"});
    EXPECT_EQ(lab::toEndpoint(currentWan(gNatTrack)).port, 4000);

    const int sent = log_.count("UDP to");
    EXPECT_EQ(QueryP2PServerList(device, false), 0);
    EXPECT_EQ(log_.count("UDP to"), sent);
}

TEST_F(Masters, ARoundAsksTheNextThreeIpv4Masters) {
    SESSION_INFO& session = withMasters(connectingTo(kDeviceUid),
                                        {"127.0.0.10", "127.0.0.11", "127.0.0.12", "127.0.0.13", "::1"});
    auto result = query(session);
    EXPECT_TRUE(eventually([&] { return log_.count("UDP to") >= 6; }));
    PELX_DeInitialize();

    std::string asked;
    for (const std::string& line : log_.lines()) {
        if (const size_t at = line.find("] UDP to"); at != std::string::npos) asked += line[at - 1];
    }
    EXPECT_EQ(asked.size() % 3, 0U);
    EXPECT_NE(std::string("0123012301").find(asked.substr(0, 6)), std::string::npos) << asked;
}

TEST_F(Masters, AQueryEndsOnSilenceARefusalTcpOnlyModeOrTheStop) {
    SESSION_INFO& session = withMasters(connectingTo(kDeviceUid));
    const auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(QueryP2PServerList(session, false), PELX_ER_MASTER_NOT_RESPONDING);
    EXPECT_GE(std::chrono::steady_clock::now() - start, 5s);
    master_.drain(MSG_QUERY_DEVICE5);

    auto stopped = query(withMasters(connectingTo(kOtherUid)));
    master_.expect(MSG_QUERY_DEVICE5);
    {
        const ControlLock lock;
        session.bFlagNoTcpRelay = true;
    }
    EXPECT_EQ(QueryP2PServerList(session, false), PELX_ER_UID_REFUSED);
    PELX_TCPRelayOnly_TurnOn();
    EXPECT_EQ(QueryP2PServerList(session, false), PELX_ER_MASTER_NOT_RESPONDING);
    PELX_DeInitialize();
    EXPECT_EQ(stopped.get(), PELX_ER_NOT_INITIALIZED);
}

TEST_F(Masters, OnlyAWholeAnswerFromAMasterForAWantedUidIsStored) {
    SESSION_INFO& session = withMasters(connectingTo(kDeviceUid, "eu"));
    ASSERT_GE(PELX_Get_SessionID(), 0);
    {
        const ControlLock lock;
        session.eUDPPreConnectState = UDP_QUERY_DEVICE_START;
    }
    const std::string whole = groupUnit() + listUnit("10.0.0.1");
    const lab::Packet bad[] = {
        answer(kOtherUid, whole),
        answer("", whole),
        answer(kDeviceUid, whole.substr(0, whole.size() - 1)),
        answer(kDeviceUid, whole, 3),
        answer(kDeviceUid, unit(QDU_TYPE_VPG, "12345") + listUnit("10.0.0.1")),
        answer(kDeviceUid, groupUnit(), 1),
        lab::makePacket(MSG_QUERY_DEVICE5_R, kToMaster, answer(kDeviceUid, whole).body.substr(0, 55)),
    };
    for (const lab::Packet& packet : bad) {
        deliver(packet, master_);
        EXPECT_FALSE(_is_p2p_server_ip(hostAt("10.0.0.1")) || hasGroup(kDeviceUid)) << &packet - bad;
    }
    deliver(answer(kDeviceUid, whole), WirePeer({"127.0.0.3", 10240}));
    EXPECT_EQ(locked(session.eUDPPreConnectState), UDP_QUERY_DEVICE_START);

    deliver(answer(kDeviceUid, whole), master_);
    const ControlLock lock;
    EXPECT_EQ(session.eUDPPreConnectState, UDP_QUERY_DEVICE_R_RECIEVED);
    EXPECT_TRUE(session.bGotUDPPacket);
    ASSERT_EQ(session.nServerIndex, 0);
    EXPECT_STREQ(gVPGServerList[0].Region, "eu");
}

TEST_F(Masters, ARefreshReplacesTheDevicesListOnlyOnItsOwnAnswer) {
    withMasters(loggingIn(kDeviceUid));
    connectingTo(kOtherUid);
    deliver(answer(kDeviceUid, groupUnit() + listUnit("10.0.0.1")), master_);

    gbForceUpdateServerList = true;
    deliver(answer(kOtherUid, groupUnit({7, 7, 7}) + listUnit("10.0.0.2")), master_);
    EXPECT_EQ(serversOf(kDeviceUid), Hosts{"10.0.0.1"});
    EXPECT_TRUE(gbForceUpdateServerList);

    deliver(answer(kDeviceUid, groupUnit() + listUnit("10.0.0.3")), master_);
    EXPECT_EQ(serversOf(kDeviceUid), Hosts{"10.0.0.3"});
    EXPECT_FALSE(gbForceUpdateServerList);
}

TEST_F(Masters, AnswerOverTcpOnTheirOwnPortAndStayReachableOverUdp) {
    // The first has no route, the second refuses, and the third listens on the third port.
    SESSION_INFO& device = withMasters(loggingIn(kDeviceUid), {"203.0.113.1", "127.0.0.3", "127.0.0.2"});
    const TcpWireServer listener({"127.0.0.2", 21047});
    ASSERT_EQ(PELX_TcpConnectToMaster(device), 0);
    TcpWirePeer master = listener.accept();
    auto result = query(device, true);
    master.expect(MSG_QUERY_DEVICE5);
    master.send(answer(kDeviceUid, groupUnit() + listUnit("10.0.0.1")));
    EXPECT_EQ(result.get(), 0);
    EXPECT_EQ(currentWan(gNatTrack).sin_port, 0);
    CloseAllTcpMasterConnections(device);
    EXPECT_TRUE(master.waitForClose());

    CleanDeviceVPG();
    result = query(device);
    master_.send(master_.expect(MSG_QUERY_DEVICE5).from,
                 answer(kDeviceUid, groupUnit() + listUnit("10.0.0.1")));
    EXPECT_EQ(result.get(), 0);
}

TEST_F(Masters, TheWaitForTcpEndsWhenAllRefuseOrTheConnectIsStopped) {
    SESSION_INFO& session = withMasters(connectingTo(kDeviceUid), {"127.0.0.2", "127.0.0.3"});
    EXPECT_EQ(PELX_TcpConnectToMaster(session), PELX_ER_FAIL);

    // The lock keeps the outcome away until the wait has seen the stop.
    const TcpWireServer listener({"127.0.0.2", 80});
    const ControlLock lock;
    session.bParallel = session.bStopConnect = true;
    EXPECT_EQ(PELX_TcpConnectToMaster(session), PELX_ER_FAIL);
    EXPECT_EQ(session.bTcpMasterStatus[0], kMasterGivenUp);
    EXPECT_EQ(session.TcpMasterConn[0].get(), nullptr);
}

TEST_F(Masters, ATaskWatchesTcpAttemptsThatReplaceTheEarlierOnes) {
    SESSION_INFO& device = withMasters(loggingIn(kDeviceUid));
    const TcpWireServer listener({"127.0.0.2", 80});
    ASSERT_EQ(PELX_TcpConnectToMaster(device), 0);
    TcpWirePeer earlier = listener.accept();

    ASSERT_EQ(PELX_TcpConnectToMasterNB(device), 0);
    EXPECT_TRUE(earlier.waitForClose());
    ASSERT_TRUE(eventually([&] { return locked(device.sTaskList).pHead == nullptr; }));
    const ControlLock lock;
    EXPECT_NE(masterConnection(device, 0), nullptr);
    EXPECT_EQ(device.TcpConnectedMasterCnt, 1);
}

}  // namespace
