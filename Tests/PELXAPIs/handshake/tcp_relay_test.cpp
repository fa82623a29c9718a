// Sessions through the stand-in's relay where one side or both reach it only over TCP.
#include <gtest/gtest.h>

#include "Support/end_to_end.h"
#include "Support/log_capture.h"

namespace {

using lab::Nat;
using namespace std::chrono_literals;

constexpr char kRegistered[] = "registered LABCAMERA00000000001";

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
    /// As the client sees its session.
    uint8_t relayType;
    /// How the device reaches the relay, in the stand-in's words.
    const char* deviceLogin;
};

class TcpRelay : public testing::TestWithParam<RelayCase> {};

TEST_P(TcpRelay, CarriesFullDatagramsBothWays) {
    const RelayCase& relay = GetParam();
    lab::World world({.deviceNat = relay.deviceNat, .clientNat = relay.clientNat});
    const test::EchoDevice device(world.device);
    EXPECT_NE(world.standIn().waitForLine(kRegistered).find(relay.deviceLogin), std::string::npos);
    world.client.enter();
    const lab::Core core;
    if (relay.tcpRelayOnly) PELX_TCPRelayOnly_TurnOn();

    const int32_t sid = lab::connectTo();
    ASSERT_GE(sid, 0) << world.standIn().output();
    const st_SInfoEx info = lab::sessionInfo(sid);
    EXPECT_EQ(info.Mode, CONN_MODE_RLY_MODE);
    EXPECT_EQ(info.RelayType, relay.relayType);
    ASSERT_TRUE(test::echoes(sid));
    expectEchoOfFullDatagrams(sid, 50);
}

// A client behind a symmetric NAT cannot punch to a device that only has TCP, so it takes a UDP relay whose
// other end is the device's TCP login.
INSTANTIATE_TEST_SUITE_P(Sides, TcpRelay,
                         testing::Values(RelayCase{"ClientOnTcpDeviceOnUdp", Nat::PortRestricted,
                                                   Nat::UdpBlocked, false, PELX_RELAY_TCP, "over UDP"},
                                         RelayCase{"ClientOnUdpDeviceOnTcp", Nat::UdpBlocked, Nat::Symmetric,
                                                   false, PELX_RELAY_UDP, "over TCP"},
                                         RelayCase{"BothOnTcp", Nat::UdpBlocked, Nat::UdpBlocked, false,
                                                   PELX_RELAY_TCP, "over TCP"},
                                         RelayCase{"TcpRelayOnlyWhereUdpWouldPass", Nat::PortRestricted,
                                                   Nat::PortRestricted, true, PELX_RELAY_TCP, "over UDP"}),
                         [](const testing::TestParamInfo<RelayCase>& one) { return one.param.name; });

}  // namespace
