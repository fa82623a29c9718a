#include "PELXAPIs/servers/servers_fixture.h"
#include "Support/log_capture.h"
#include "device/login_state.h"
#include "nat/nat_track.h"
#include "servers/hello.h"
#include "servers/master_tcp.h"

using namespace pelx;
using namespace test;

namespace {

class ServerLists : public testing::Test {
protected:
    ServerLists() { storeGroup(kDeviceUid); }

    StartedCore core_;
};

TEST_F(ServerLists, GrowWithinARegionAndAreReplacedByAnother) {
    EXPECT_EQ(storeList({"10.0.0.1", "10.0.0.2", "10.0.0.1", "10.0.0.1"}), 0);
    EXPECT_EQ(serversOf(kDeviceUid), (Hosts{"10.0.0.1", "10.0.0.2"}));
    PELX_Update_Server_ProtoVer(hostAt("10.0.0.2"), 29);

    EXPECT_EQ(storeList({}, kGroup, "eu"), 0);
    EXPECT_EQ(storeList({"10.0.0.2", "10.0.0.3", "10.0.0.3"}), 0);
    EXPECT_EQ(serversOf(kDeviceUid), (Hosts{"10.0.0.1", "10.0.0.2", "10.0.0.3"}));
    EXPECT_EQ(LockedServers(kDeviceUid)[1].pProtocolVer, 29);

    EXPECT_EQ(storeList({"10.0.0.2", "10.0.0.3"}, kGroup, "eu"), 0);
    EXPECT_EQ(serversOf(kDeviceUid), (Hosts{"10.0.0.2", "10.0.0.3"}));
    EXPECT_EQ(LockedServers(kDeviceUid)[0].pProtocolVer, 0);
}

TEST_F(ServerLists, AreBoundedInNumberAndLength) {
    for (int host = 1; host < 200; ++host) storeList({"10.0.0." + std::to_string(host)});
    EXPECT_EQ(serversOf(kDeviceUid).size(), kMaxServersPerList);

    for (uint16_t group = 1; group < MAX_SERVER_LIST_NUMBER; ++group) {
        EXPECT_EQ(storeList({"10.0.1.1"}, {group, 0, 0}), 0);
    }
    EXPECT_EQ(storeList({"10.0.1.1"}, {99, 0, 0}), -1);
    CleanVPG(5);
    EXPECT_EQ(storeList({"10.0.1.1"}, {99, 0, 0}), 0);
}

TEST_F(ServerLists, AreForgottenWhenTheCoreStops) {
    storeList({"10.0.0.1"});
    ASSERT_EQ(PELX_DeInitialize(), 0);
    ASSERT_EQ(PELX_Initialize2(0), 0);
    EXPECT_FALSE(hasGroup(kDeviceUid));
    EXPECT_FALSE(_is_p2p_server_ip(hostAt("10.0.0.1")));
}

TEST_F(ServerLists, TheOldestUidMakesRoomButNeverTheDevicesOwn) {
    loggingIn(kDeviceUid);
    storeGroup(kOtherUid);
    for (size_t other = 0; other < kCachedDevices; ++other) storeGroup("OTHER" + std::to_string(other));
    EXPECT_TRUE(hasGroup(kDeviceUid));
    EXPECT_FALSE(hasGroup(kOtherUid));
    EXPECT_TRUE(hasGroup("OTHER1"));
}

TEST_F(ServerLists, AServerIsKnownByItsWholeAddressUnlessTheWakeUpLoginIsOn) {
    storeList({"10.0.0.1"});
    EXPECT_TRUE(_is_p2p_server_ip(hostAt("10.0.0.1")));
    EXPECT_FALSE(_is_p2p_server_ip(hostAt("10.0.0.12")));
    setenv("PELX_ENABLE_WAKEUP_LOGIN", "true", 1);
    EXPECT_TRUE(_is_p2p_server_ip(hostAt("10.0.0.12")));
    unsetenv("PELX_ENABLE_WAKEUP_LOGIN");
}

TEST_F(ServerLists, TellHowOurPublicAddressChanged) {
    storeList({"10.0.0.1"});
    const pelx_ip_addr server = pelx::addressOf(serverAt("10.0.0.1"));
    const std::pair<lab::Endpoint, WanAddrChange> reports[] = {
        {{"1.1.1.1", 5}, WAN_ADDR_FIRST},      {{"1.1.1.1", 6}, WAN_ADDR_OTHER_PORT},
        {{"1.1.1.1", 5}, WAN_ADDR_SAME},       {{"1.1.1.1", 6}, WAN_ADDR_OTHER_PORT},
        {{"2.2.2.2", 6}, WAN_ADDR_OTHER_HOST}, {{"2.2.2.2", 6}, WAN_ADDR_SAME},
    };
    uint32_t changes = 0;
    for (const auto& report : reports) {
        EXPECT_EQ(_CheckDeviceWANAddrLocked(server, lab::toAddress(report.first), &changes), report.second);
    }
    EXPECT_EQ(changes, 2U);
    EXPECT_EQ(_CheckDeviceWANAddrLocked(hostAt("10.0.0.1"), {}, nullptr), WAN_ADDR_UNKNOWN_SERVER);
}

TEST_F(ServerLists, ASessionReportsItsGroupAndADeviceOnTcpForgetsItAtTheClose) {
    for (const bool overTcp : {false, true}) {
        const WiredSession wired(core_);
        {
            const Lock lock(gSessionLock);
            copyText(gSessionInfo[wired.sid].UID, kDeviceUid);
        }
        st_SInfoEx info{.size = sizeof info};
        ASSERT_EQ(PELX_Session_Check_Ex(wired.sid, &info), 0);
        EXPECT_EQ(std::tuple(info.VID, info.PID, info.GID), std::tuple(1, 2, 3));

        gbFlagUseTcpSocket = overTcp;
        PELX_Session_Close(wired.sid);
        EXPECT_EQ(hasGroup(kDeviceUid), !overTcp);
    }
}

class Hello : public ServerLists {
protected:
    Hello() {
        storeList({"127.0.0.2"});
        const ControlLock lock;
        session_.eUDPPreConnectState = UDP_HELLO_SERVER_START;
    }

    static lab::Packet answer(size_t length, MessageType type = MSG_HELLO1_R) {
        const HELLO2_R body{.YourAddr = lab::toAddress({"198.51.100.7", 4000})};
        lab::Packet packet = lab::makePacket(type, kHelloToServer, lab::toBytes(body).substr(0, length));
        packet.header.Version = static_cast<uint8_t>(length);
        return packet;
    }

    static size_t serverVersion() { return LockedServers(kDeviceUid)[0].pProtocolVer; }
    bool greeted() const { return locked(session_.eUDPPreConnectState) == UDP_HELLO_SERVER_R_RECIEVED; }

    WirePeer server_{lab::Endpoint{"127.0.0.2", 10001}};
    SESSION_INFO& session_ = connectingTo(kDeviceUid);
};

TEST_F(Hello, CarriesARisingSerialTheInstanceAndTheRole) {
    EXPECT_EQ(_PELX_SendHello1(gP2PConn, server_.address(), CHARA_PELX_CLIENT), 24);
    _PELX_SendHello1(gP2PConn, server_.address(), CHARA_PELX_DEVICE);
    const lab::Packet first = server_.expect(MSG_HELLO1);
    const auto second = server_.expect(MSG_HELLO1).as<HELLO2_REQUEST>();
    EXPECT_EQ(first.header.Flag, 0x3F);
    EXPECT_EQ(second.SerialNo, first.as<HELLO2_REQUEST>().SerialNo + 1);
    EXPECT_EQ(second.InstanceID, gnInstanceID);
    EXPECT_EQ(second.CorD, 1);
}

TEST_F(Hello, BothFormsOfTheAnswerTellTheVersionAndOurAddress) {
    for (const size_t length : {sizeof(HELLO1_R), sizeof(HELLO2_R)}) {
        initNatTrack(gNatTrack);
        server_.send(core_.endpoint(), answer(length));
        ASSERT_TRUE(eventually([&] { return serverVersion() == length; }));
        EXPECT_EQ(lab::toEndpoint(currentWan(gNatTrack)), (lab::Endpoint{"198.51.100.7", 4000}));
        EXPECT_TRUE(greeted());
        EXPECT_TRUE(locked(session_.bGotUDPPacket));
    }
}

TEST_F(Hello, ShortAnswersAndStrangersChangeNothing) {
    const LogCapture log;
    const WirePeer stranger({"127.0.0.22", 10001});
    stranger.send(core_.endpoint(), answer(24));
    stranger.send(core_.endpoint(), answer(24, MSG_HELLO1_R_OTHER));
    server_.send(core_.endpoint(), answer(15));
    ASSERT_TRUE(log.waitFor("[PELX_Handler_HELLO_R] Not enough content"));
    EXPECT_EQ(log.count("not p2p server!!"), 2);
    EXPECT_FALSE(greeted());

    server_.send(core_.endpoint(), answer(16, MSG_HELLO1_R_OTHER));
    ASSERT_TRUE(eventually([&] { return greeted(); }));
    EXPECT_TRUE(gNatTrack.receiveOther);
    EXPECT_EQ(serverVersion(), 0U);
}

TEST_F(Hello, AnAnswerOverTcpTellsTheVersionButNothingAboutUdp) {
    const TcpWireServer listener({"127.0.0.2", 80});
    ASSERT_EQ(PELX_TcpConnectToMaster(withMasters(session_)), 0);
    const TcpWirePeer server = listener.accept();
    server.send(answer(24));
    ASSERT_TRUE(eventually([&] { return serverVersion() == 24; }));
    EXPECT_FALSE(greeted());
    EXPECT_EQ(currentWan(gNatTrack).sin_port, 0);
    EXPECT_EQ(lab::toEndpoint(gLocalAddr), core_.endpoint());
}

}  // namespace
