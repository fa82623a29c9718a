// Sessions through the stand-in's relay where one side or both reach it only over TCP.
#include <gtest/gtest.h>

#include "Support/end_to_end.h"
#include "Support/log_capture.h"
#include "Support/wall_clock.h"

namespace {

using lab::Nat;
using namespace std::chrono_literals;

constexpr char kRegistered[] = "registered LABCAMERA00000000001";
constexpr uint32_t kEchoWaitMs = 10;

/// Each datagram comes back whole and in turn.
void expectEchoOfFullDatagrams(int32_t sid, int count) {
    for (int i = 0; i < count; ++i) {
        std::string datagram = std::to_string(i) + ':';
        datagram.resize(PELX_MAX_PACKET_SIZE, static_cast<char>('a' + i % 26));
        ASSERT_EQ(test::writeText(sid, datagram), PELX_MAX_PACKET_SIZE);
        ASSERT_EQ(test::readText(sid), datagram) << "datagram " << i;
    }
}

struct RelayCase {
    const char* name;
    Nat deviceNat;
    Nat clientNat;
    bool tcpRelayOnly;
    /// As each side sees its session.
    uint8_t clientRelayType;
    uint8_t deviceRelayType;
    /// How the device reaches the relay, in the stand-in's words.
    const char* deviceLogin;
};

class TcpRelay : public testing::TestWithParam<RelayCase> {};

TEST_P(TcpRelay, CarriesFullDatagramsBothWays) {
    const RelayCase& relay = GetParam();
    lab::World world({.deviceNat = relay.deviceNat, .clientNat = relay.clientNat});
    test::Peer device(world.device, [&](lab::Channel& parent) {
        const lab::Core core;
        lab::goOnline();
        parent.meet("online");
        const int32_t sid = lab::acceptClient();
        ASSERT_GE(sid, 0);
        EXPECT_EQ(lab::sessionInfo(sid).RelayType, relay.deviceRelayType);
        char datagram[PELX_MAX_PACKET_SIZE];
        while (!parent.ready()) {
            const int32_t size = PELX_Session_Read(sid, datagram, sizeof datagram, kEchoWaitMs, 0);
            if (size > 0) PELX_Session_Write(sid, datagram, size, 0);
            if (size < 0 && size != PELX_ER_TIMEOUT) break;
        }
    });
    device.meet("online");
    EXPECT_NE(world.standIn().waitForLine(kRegistered).find(relay.deviceLogin), std::string::npos);
    world.client.enter();
    const lab::Core core;
    if (relay.tcpRelayOnly) PELX_TCPRelayOnly_TurnOn();

    const int32_t sid = lab::connectTo();
    ASSERT_GE(sid, 0) << world.standIn().output();
    const st_SInfoEx info = lab::sessionInfo(sid);
    EXPECT_EQ(info.Mode, CONN_MODE_RLY_MODE);
    EXPECT_EQ(info.RelayType, relay.clientRelayType);
    ASSERT_TRUE(test::echoes(sid));
    expectEchoOfFullDatagrams(sid, 50);
}

// A client behind a symmetric NAT cannot punch to a device that only has TCP, so it takes a UDP relay whose
// other end is the device's TCP login.
INSTANTIATE_TEST_SUITE_P(
    Sides, TcpRelay,
    testing::Values(RelayCase{"ClientOnTcpDeviceOnUdp", Nat::PortRestricted, Nat::UdpBlocked, false,
                              PELX_RELAY_TCP, PELX_RELAY_UDP, "over UDP"},
                    RelayCase{"ClientOnUdpDeviceOnTcp", Nat::UdpBlocked, Nat::Symmetric, false,
                              PELX_RELAY_UDP, PELX_RELAY_TCP, "over TCP"},
                    RelayCase{"BothOnTcp", Nat::UdpBlocked, Nat::UdpBlocked, false, PELX_RELAY_TCP,
                              PELX_RELAY_TCP, "over TCP"},
                    RelayCase{"TcpRelayOnlyWhereUdpWouldPass", Nat::PortRestricted, Nat::PortRestricted, true,
                              PELX_RELAY_TCP, PELX_RELAY_UDP, "over UDP"}),
    [](const testing::TestParamInfo<RelayCase>& one) { return one.param.name; });

/// A session that lost its relay says so on a write, or once the peer's silence has lasted too long.
bool lostItsPath(int32_t sid) {
    const int32_t written = test::writeText(sid, "anyone?");
    return written == PELX_ER_NO_PATH || written == PELX_ER_REMOTE_TIMEOUT_DISCONNECT ||
           PELX_Check_Session_Status(sid) == PELX_ER_REMOTE_TIMEOUT_DISCONNECT;
}

TEST(TcpRelayEnd, ARelayThatDiesEndsTheSessionOnBothSidesAndTheDeviceLogsInAgain) {
    lab::World world({.deviceNat = Nat::UdpBlocked, .clientNat = Nat::UdpBlocked});
    test::Peer device(world.device, [](lab::Channel& parent) {
        const test::LogCapture log;
        const lab::Core core;
        lab::goOnline();
        parent.meet("online");
        const int32_t first = lab::acceptClient();
        ASSERT_GE(first, 0);
        EXPECT_EQ(test::readText(first), "hello");
        parent.meet("relayed");
        EXPECT_TRUE(test::eventually([&] { return lostItsPath(first); }));
        PELX_Session_Close(first);
        // The round of connects that the end of the login's connection started finds no server.
        EXPECT_TRUE(test::eventually([&] { return log.contains("Add Reconnect server task!"); }));
        parent.meet("lost");
        parent.meet("restarted");
        const int connected = log.count("connect to relay server OK");
        test::passTime(8min);
        ASSERT_TRUE(test::eventually([&] { return log.count("connect to relay server OK") > connected; }));
        // The login task's next run registers over the new connection.
        test::passTime(40s);
        const int32_t second = lab::acceptClient();
        ASSERT_GE(second, 0);
        EXPECT_EQ(test::readText(second), "again");
        parent.meet("done");
    });
    world.client.enter();
    const lab::Core core;
    device.meet("online");

    const int32_t first = lab::connectTo();
    ASSERT_GE(first, 0);
    ASSERT_EQ(lab::sessionInfo(first).RelayType, PELX_RELAY_TCP);
    ASSERT_EQ(test::writeText(first, "hello"), 5);
    device.meet("relayed");
    world.stopServers();
    EXPECT_TRUE(test::eventually([&] { return lostItsPath(first); }));
    PELX_Session_Close(first);
    device.meet("lost");

    world.startServers();
    device.meet("restarted");
    EXPECT_NE(world.standIn().waitForLine(kRegistered).find("over TCP"), std::string::npos);
    const int32_t second = lab::connectTo();
    ASSERT_GE(second, 0) << world.standIn().output();
    EXPECT_EQ(lab::sessionInfo(second).RelayType, PELX_RELAY_TCP);
    ASSERT_EQ(test::writeText(second, "again"), 5);
    device.meet("done");
}

}  // namespace
