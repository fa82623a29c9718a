#include "PELXAPIs/device/keep_alive_fixture.h"
#include "core/settings.h"
#include "servers/hello.h"

using namespace pelx;
using namespace test;

namespace {

class OneServer : public DeviceTasks {
protected:
    OneServer() : DeviceTasks({"127.0.0.2"}) {}

    static VPG_SERVER_INFO statistics() {
        const LockedServers servers(kDeviceUid);
        return servers[0];
    }

    WirePeer server_{lab::Endpoint{"127.0.0.2", 10001}};
};

TEST_F(OneServer, RegistersUntilAnsweredAndMovesToTcpWithoutWaitingWhenAllServersFail) {
    const TcpServerPorts ports("127.0.0.2");
    PELX_Device_Setup_Network_Adaption(PELX_DEVICE_ADAPTION_MODE_CHOOSE_BEST_UDP_SERVER_OR_SWITCH_TO_TCP);
    run(SendDeviceLoginCB);
    server_.expect(MSG_DEVICE_REGISTER);
    EXPECT_EQ(statistics().udp_register_alive_count, 0U);

    // No answer comes: two of the last ten are missing at the third.
    setStates(DEVICE_REG_SEND_REGISTER_ALIVE);
    for (const double rate : {0.0, 0.1}) {
        run(SendDeviceLoginCB);
        server_.expect(MSG_DEVICE_REGISTER_ALIVE);
        EXPECT_DOUBLE_EQ(statistics().udp_register_alive_failed_rate, rate);
    }
    {
        // The switch must not hold the task thread until a server accepts.
        const ControlLock lock;
        const auto start = std::chrono::steady_clock::now();
        run(SendDeviceLoginCB);
        EXPECT_LT(std::chrono::steady_clock::now() - start, 5s);
        EXPECT_FALSE(gbFlagUseTcpSocket);
        EXPECT_TRUE(statistics().udp_register_alive_lower_failed);
    }
    ASSERT_TRUE(eventually([] { return gbFlagUseTcpSocket.load(); }));
    EXPECT_EQ(statistics().udp_register_alive_count, 0U);
    EXPECT_TRUE(log_.contains("Switch to TCP login success"));

    // The switch registers over TCP when it completes, not at the next run 40 s later: no run comes here.
    TcpWirePeer tcp = ports.acceptAt(ntohs(locked(gRelayTcpPort)));
    EXPECT_EQ(tcp.expect(MSG_DEVICE_REGISTER).body.substr(0, 20), kDeviceUid);
    server_.drain(MSG_DEVICE_REGISTER_ALIVE);
    run(SendDeviceLoginCB);
    tcp.expect(MSG_DEVICE_REGISTER_ALIVE);
    EXPECT_FALSE(server_.receive(300ms).has_value());
}

TEST_F(OneServer, OverTcpUdpIsTriedAgainOnceEachRetryPeriodHasPassed) {
    gDeviceRetryUDPLoginSec = 60;
    gbFlagUseTcpSocket = true;
    setStates(DEVICE_REG_SEND_REGISTER_ALIVE);
    std::vector<bool> retried;
    for (int runs = 0; runs < 4; ++runs) {
        run(SendDeviceLoginCB);
        retried.push_back(gDeviceRetryUDPLogin);
        // While the retry lasts, the notify task registers over UDP.
        if (gDeviceRetryUDPLogin) server_.expect(MSG_HELLO1);
    }
    EXPECT_EQ(retried, (std::vector<bool>{false, true, false, true}));
    EXPECT_EQ(statistics().register_state, DEVICE_REG_SEND_REGISTER);
}

TEST_F(OneServer, TheRetryPeriodCountsFromTheMoveToTcp) {
    const TcpServerPorts ports("127.0.0.2");
    gDeviceRetryUDPLoginSec = 60;
    setStates(DEVICE_REG_SEND_REGISTER_ALIVE);
    // Longer than the period over UDP.
    run(SendDeviceLoginCB);
    run(SendDeviceLoginCB);
    {
        const Lock lock(gTaskLock);
        ASSERT_EQ(SwitchToTcpLogin(), 0);
    }
    ASSERT_TRUE(eventually([] { return gbFlagUseTcpSocket.load(); }));
    TcpWirePeer tcp = ports.acceptAt(ntohs(locked(gRelayTcpPort)));
    tcp.expect(MSG_DEVICE_REGISTER);
    std::vector<bool> retried;
    {
        const Lock lock(gTaskLock);
        retried.push_back(gDeviceRetryUDPLogin);
    }
    for (int runs = 0; runs < 2; ++runs) {
        run(SendDeviceLoginCB);
        retried.push_back(gDeviceRetryUDPLogin);
    }
    EXPECT_EQ(retried, (std::vector<bool>{false, false, true}));
}

TEST_F(OneServer, ALinkThatReplacesALostOneLeavesAUdpRetryToItsEnd) {
    const TcpServerPorts ports("127.0.0.2");
    ASSERT_EQ(PELX_TCPConnectToServer(gDeviceSessionInfo, true, false), 0);
    TcpWirePeer lost = ports.acceptAt(ntohs(locked(gRelayTcpPort)));
    gbFlagUseTcpSocket = true;
    gDeviceRetryUDPLoginSec = 60;  // at every second run
    run(SendDeviceLoginCB);
    run(SendDeviceLoginCB);
    ASSERT_TRUE(gDeviceRetryUDPLogin);
    // The notify task's first call, at once.
    server_.expect(MSG_HELLO1);
    server_.expect(MSG_DEVICE_REGISTER);

    lost.close();
    ASSERT_TRUE(log_.waitFor("TCP connection to P2P server disconnect. gbFlagUseTcpSocket=1"));
    ASSERT_TRUE(eventually(hasLink));
    TcpWirePeer next = ports.acceptAt(ntohs(locked(gRelayTcpPort)));
    {
        // The callback that adopted the link holds the task lock to its end.
        const Lock lock(gTaskLock);
        EXPECT_TRUE(gDeviceRetryUDPLogin);
    }
    // The retry goes on over UDP until the login task's next run, which registers over the new link.
    server_.expect(MSG_HELLO1);
    server_.expect(MSG_DEVICE_REGISTER);
    EXPECT_FALSE(next.receive(0ms).has_value());
    run(SendDeviceLoginCB);
    EXPECT_FALSE(gDeviceRetryUDPLogin);
    EXPECT_EQ(next.expect(MSG_DEVICE_REGISTER).body.substr(0, 20), kDeviceUid);
}

TEST_F(OneServer, TenAnswersInARowOverUdpEndTheTcpLink) {
    const TcpServerPorts ports("127.0.0.2");
    ASSERT_EQ(PELX_TCPConnectToServer(gDeviceSessionInfo, true, false), 0);
    setStates(DEVICE_REG_SEND_REGISTER_ALIVE);
    {
        const LockedServers servers(kDeviceUid);
        // All but the slot that the next register-alive takes.
        std::fill_n(servers[0].udp_register_alive_recent_state, 10, 1);
        servers[0].udp_register_alive_recent_state[1] = 0;
    }
    run(SendDeviceLoginCB);
    EXPECT_TRUE(hasLink());

    for (VPG_SERVER_INFO& server : LockedServers(kDeviceUid))
        server.udp_register_alive_recent_state[1] = 1;  // answered
    run(SendDeviceLoginCB);
    EXPECT_FALSE(hasLink());
}

TEST_F(OneServer, ALongSilenceMovesAnUnfixedPortOnceAndAnAnswerArmsTheNextMove) {
    const uint16_t first = gP2PLocalUdpPort;
    // As a hello's answer leaves it.
    gLocalAddr = sockaddr_in{.sin_port = htons(first), .sin_addr = {htonl(INADDR_LOOPBACK)}};
    gLoginFailedCnt = 149;
    run(SendDeviceLoginCB);
    const uint16_t second = gP2PLocalUdpPort;
    EXPECT_NE(second, first);
    EXPECT_EQ(server_.expect(MSG_DEVICE_REGISTER).from.port, second);
    // The register names the port that a client on the LAN finds us at.
    EXPECT_TRUE(log_.contains("DevLoginInfo-LanAddr IP:Port = 127.0.0.1 : " + std::to_string(second)));

    run(SendDeviceLoginCB);
    EXPECT_EQ(gP2PLocalUdpPort, second);
    gLoginFailedCnt = 0;  // as an answer does
    run(SendDeviceLoginCB);
    gLoginFailedCnt = 149;
    run(SendDeviceLoginCB);
    EXPECT_NE(gP2PLocalUdpPort, second);

    // Not while a session is in use.
    const WiredSession session(core_);
    const uint16_t third = gP2PLocalUdpPort;
    gLoginFailedCnt = 0;
    run(SendDeviceLoginCB);
    gLoginFailedCnt = 149;
    run(SendDeviceLoginCB);
    EXPECT_EQ(gP2PLocalUdpPort, third);
}

TEST_F(OneServer, ClearsTheRegisteredBitOnTheSeventhSilentRunOnly) {
    std::vector<uint32_t> reported;
    static std::vector<uint32_t>* calls = &reported;
    PELX_Get_Login_Info_ByCallBackFn([](uint32_t bits) { calls->push_back(bits); });
    gLoginInfo = PELX_LOGIN_STARTED | PELX_LOGIN_SUCCEEDED | PELX_LOGIN_REGISTERED;
    for (int runs = 0; runs < 8; ++runs) run(SendDeviceLoginCB);
    EXPECT_EQ(reported, std::vector<uint32_t>{PELX_LOGIN_STARTED | PELX_LOGIN_SUCCEEDED});
    EXPECT_EQ(gLoginFailedCnt, 8U);
}

TEST_F(OneServer, KeepsTheNatOpenWithFourBareBytesOverUdpOnly) {
    run(SendKeepNATCB);
    const std::optional<lab::Datagram> datagram = server_.socket().receive();
    ASSERT_TRUE(datagram.has_value());
    EXPECT_EQ(datagram->bytes, "\xCC\xAA\xAB\xAB");

    gbFlagUseTcpSocket = true;
    run(SendKeepNATCB);
    EXPECT_FALSE(server_.socket().receive(300ms).has_value());
}

TEST_F(OneServer, TheNotifyTaskRegistersWhereAskedForSixSecondsOrOnceOverTcp) {
    setStates(DEVICE_REG_SEND_REGISTER);
    ASSERT_TRUE(startNotifyRegisterTask());
    EXPECT_FALSE(startNotifyRegisterTask());
    server_.expect(MSG_HELLO1);
    server_.expect(MSG_DEVICE_REGISTER);
    setStates(DEVICE_REG_SEND_REGISTER_ALIVE);
    EXPECT_TRUE(eventually([] { return !notifyTaskRuns(); }, 10s));

    const TcpServerPorts ports("127.0.0.2");
    ASSERT_EQ(PELX_TCPConnectToServer(gDeviceSessionInfo, true, false), 0);
    TcpWirePeer tcp = ports.acceptAt(ntohs(locked(gRelayTcpPort)));
    gbFlagUseTcpSocket = true;
    ASSERT_TRUE(startNotifyRegisterTask());
    tcp.expect(MSG_DEVICE_REGISTER);
    EXPECT_TRUE(eventually([] { return !notifyTaskRuns(); }, 500ms));
    EXPECT_FALSE(tcp.receive(1500ms).has_value());
}

TEST_F(OneServer, TheRefreshAsksTheMastersOnItsSecondCallAndRegistersAtTheNewList) {
    withMasters(gDeviceSessionInfo);
    WirePeer master{lab::Endpoint{"127.0.0.2", 10240}};
    WirePeer added{lab::Endpoint{"127.0.0.5", 10001}};
    run(updateVPGServerListDailyRoutine);
    EXPECT_FALSE(master.receive(300ms).has_value());

    run(updateVPGServerListDailyRoutine);
    const lab::Packet query = master.expect(MSG_QUERY_DEVICE5);
    EXPECT_EQ(query.body.substr(0, 20), kDeviceUid);
    server_.expect(MSG_DEVICE_REGISTER);  // the old list, until the answer

    DEVICE_INFO5 info{.QDUNum = 2};
    fillField(info.UID, kDeviceUid);
    const std::string units = lab::toBytes(QovaDataUnit_s{QDU_TYPE_VPG, 0, sizeof(VPG)}) +
                              lab::toBytes(kGroup) +
                              lab::toBytes(QovaDataUnit_s{QDU_TYPE_P2PSERV_LIST, 0, sizeof(sockaddr_in)}) +
                              lab::toBytes(serverAt("127.0.0.5"));
    master.send(query.from, lab::makePacket(MSG_QUERY_DEVICE5_R, kToMaster, lab::toBytes(info) + units));
    added.expect(MSG_DEVICE_REGISTER);
    EXPECT_EQ(serversOf(kDeviceUid), Hosts{"127.0.0.5"});
    EXPECT_FALSE(gbForceUpdateServerList);

    PELX_DeInitialize();
    EXPECT_EQ(gNotifyDeviceRegisterTask, nullptr);
}

}  // namespace

class ThreeServers : public DeviceTasks {
protected:
    ThreeServers() : DeviceTasks({"127.0.0.2", "127.0.0.3", "127.0.0.4"}) {}
};

TEST_F(ThreeServers, WhenAllFailTheOneThatFailsLeastIsMarkedAndTheLastOfEqualsWins) {
    struct Case {
        std::vector<int> unanswered;
        std::vector<bool> marked;
    };
    const Case cases[] = {
        {{3, 2, 3}, {false, true, false}},
        {{3, 3, 3}, {false, false, true}},
        {{3, 1, 3}, {false, false, false}},
    };
    for (const Case& each : cases) {
        {
            const LockedServers servers(kDeviceUid);
            for (size_t index = 0; index < servers.size(); ++index) {
                VPG_SERVER_INFO& server = servers[index];
                server.register_state = DEVICE_REG_SEND_REGISTER_ALIVE;
                server.udp_register_alive_count = 0;
                std::fill_n(server.udp_register_alive_recent_state, 10, 1);
                std::fill_n(server.udp_register_alive_recent_state, each.unanswered[index], -1);
            }
        }
        run(SendDeviceLoginCB);
        std::vector<bool> marked;
        for (const VPG_SERVER_INFO& server : LockedServers(kDeviceUid)) {
            marked.push_back(server.udp_register_alive_lower_failed);
        }
        EXPECT_EQ(marked, each.marked) << each.unanswered[1];
    }
}
