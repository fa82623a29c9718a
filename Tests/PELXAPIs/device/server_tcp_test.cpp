#include <atomic>

#include "PELXAPIs/device/keep_alive_fixture.h"
#include "Support/wall_clock.h"

using namespace pelx;
using namespace test;

namespace {

using ServerTcp = DeviceTasks;

TcpWirePeer acceptLink(const TcpServerPorts& ports) {
    return ports.acceptAt(ntohs(locked(gRelayTcpPort)));
}

/// Returns once the task thread has made a pass that began after this call, in which every task that was
/// created before it and is due at once has had its first run.
void waitForTaskPass() {
    static std::atomic<bool> ran;
    ran = false;
    const auto mark = [](qova_task_t task, uint32_t, uint16_t, void*, bool) {
        ran = true;
        qova_TaskMng_Delete(task);
        return 0;
    };
    ASSERT_NE(qova_TaskMng_Create(1000, 0, 0, mark, nullptr), nullptr);
    ASSERT_TRUE(eventually([] { return ran.load(); }));
}

TEST_F(ServerTcp, TheServerThatAcceptsCarriesTheLoginAndALaterRoundFindsItsLink) {
    const TcpServerPorts ports("127.0.0.2");  // 127.0.0.3 refuses
    ASSERT_EQ(PELX_TCPConnectToServer(gDeviceSessionInfo, true, false), 0);
    EXPECT_EQ(linkAddress(), "127.0.0.2");
    TcpWirePeer server = acceptLink(ports);
    EXPECT_TRUE(log_.waitFor("EndOneTCPConnServerTask 0"));
    EXPECT_EQ(log_.count("EndOneTCPConnServerTask"), 2);

    ASSERT_EQ(PELX_TCPConnectToServer(gDeviceSessionInfo, true, false), 0);
    EXPECT_EQ(log_.count("open socket"), 2);
    EXPECT_TRUE(locked(gDeviceSessionInfo.eTcpConnectedServerStatus));
    ASSERT_GT(_PELX_SendDeviceRegister(locked(gRelayTcpConn), {}, MSG_DEVICE_REGISTER), 0);
    EXPECT_EQ(server.expect(MSG_DEVICE_REGISTER).body.substr(0, 20), kDeviceUid);

    DeviceCloseServerTCPConnection();
    EXPECT_FALSE(hasLink());
    EXPECT_TRUE(server.waitForClose());
}

TEST_F(ServerTcp, ARoundThatAllLoseEndsAtOnceAndIsRetriedLaterOnlyWhenAsked) {
    const auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(PELX_TCPConnectToServer(gDeviceSessionInfo, true, false), PELX_ER_FAIL);
    EXPECT_LT(std::chrono::steady_clock::now() - start, 5s);
    EXPECT_EQ(log_.count("EndOneTCPConnServerTask"), 2);
    EXPECT_FALSE(log_.contains("Add Reconnect server task!"));

    gbFlagUseTcpSocket = true;
    EXPECT_EQ(PELX_TCPConnectToServer(gDeviceSessionInfo, false, true), 0);
    ASSERT_TRUE(log_.waitFor("Add Reconnect server task!"));
    EXPECT_EQ(log_.count("EndOneTCPConnServerTask"), 4);
    // Its first run, which only counts itself, sets the time from which the next is due.
    waitForTaskPass();

    // Between 180 and 420 seconds later, a round like the last, which fails and is put off again.
    const TcpServerPorts ports("127.0.0.3");
    passTime(3min);
    EXPECT_FALSE(eventually([&] { return log_.contains("TCPReconnectServerTaskCB"); }, 200ms));
    passTime(4min + 1s);
    ASSERT_TRUE(log_.waitFor("TCPReconnectServerTaskCB 1"));
    EXPECT_TRUE(eventually(hasLink));
    EXPECT_EQ(linkAddress(), "127.0.0.3");
    EXPECT_EQ(log_.count("Add Reconnect server task!"), 1);
}

TEST_F(ServerTcp, ALinkThatEndsIsForgottenByEverySessionAndReplacedWhileLoginIsOverTcp) {
    const TcpServerPorts ports("127.0.0.2");
    ASSERT_EQ(PELX_TCPConnectToServer(gDeviceSessionInfo, true, true), 0);
    TcpWirePeer server = acceptLink(ports);
    gbFlagUseTcpSocket = true;
    // The first link's server has had the register, so an alive would only repeat what it knows.
    pelx_ip_addr linked;
    pelx_netaddr_put_content(linkAddress().c_str(), locked(gRelayTcpPort), &linked);
    for (const MessageType type : {MSG_DEVICE_REGISTER, MSG_DEVICE_REGISTER_ALIVE}) {
        ASSERT_GT(_PELX_SendDeviceRegister(locked(gRelayTcpConn), linked, type), 0);
        server.expect(type);
    }
    const WiredSession spare(core_);
    const WiredSession relayed(core_, {.role = CHARA_PELX_DEVICE, .path = kPathTcpRelay});
    {
        const ControlLock lock;
        gSessionInfo[spare.sid].pRelayTcpConn = gRelayTcpConn;
        SESSION_INFO& overLink = gSessionInfo[relayed.sid];
        overLink.pRelayTcpConn = overLink.pConnectedConn = gRelayTcpConn;
    }

    server.close();
    ASSERT_TRUE(log_.waitFor("TCP connection to P2P server disconnect. gbFlagUseTcpSocket=1"));
    ASSERT_TRUE(eventually(hasLink));
    TcpWirePeer next = acceptLink(ports);
    // At once, though no run of the login task comes here, and in full: the new link may lead to another
    // server.
    const std::optional<lab::Packet> registered = next.receive();
    ASSERT_TRUE(registered.has_value());
    EXPECT_EQ(registered->header.Type, MSG_DEVICE_REGISTER);
    {
        const ControlLock lock;
        EXPECT_EQ(gSessionInfo[spare.sid].pRelayTcpConn.get(), nullptr);
        EXPECT_EQ(gSessionInfo[spare.sid].nConnectedMode, kPathP2P);
        EXPECT_EQ(gSessionInfo[relayed.sid].pRelayTcpConn.get(), nullptr);
        EXPECT_EQ(gSessionInfo[relayed.sid].nConnectedMode, kPathNone);
    }

    // The stop ends the link, and leaves no task to run after it.
    PELX_DeInitialize();
    EXPECT_TRUE(next.waitForClose());
    EXPECT_EQ(gRelayTcpConn, nullptr);
}

}  // namespace
