// Every pair of NATs on the device's and the client's side: the path that the connect ends on, and full
// datagrams both ways over it.
#include <gtest/gtest.h>

#include <string>

#include "Support/end_to_end.h"
#include "Support/narrow_ports.h"

namespace {

using lab::Nat;
using namespace std::chrono_literals;

/// An echo in the lab comes back in a millisecond or two.
constexpr auto kLossShowsWithin = 500ms;
constexpr int kDatagrams = 20;

enum class Path {
    Lan,        ///< both hosts sit on one network, which a search reaches
    Punched,    ///< plain knocks open both NATs
    Predicted,  ///< a direct path that port prediction finds; the symmetric side's ports are narrowed
    UdpRelay,   ///< punching cannot cross, or the device is reached over TCP alone and the relay bridges
    TcpRelay,   ///< the client reaches nothing over UDP
};
using enum Path;

struct Pair {
    Nat device;
    Nat client;
    Path path;
};

constexpr Nat O = Nat::Open, F = Nat::FullCone, A = Nat::AddressRestricted, P = Nat::PortRestricted,
              S = Nat::Symmetric, U = Nat::UdpBlocked;

// One line a device's NAT, the client's in the order of the enumeration.
// clang-format off
constexpr Pair kGrid[] = {
    {O, O, Lan},     {O, F, Punched}, {O, A, Punched}, {O, P, Punched},   {O, S, Punched},   {O, U, TcpRelay},
    {F, O, Punched}, {F, F, Punched}, {F, A, Punched}, {F, P, Punched},   {F, S, Punched},   {F, U, TcpRelay},
    {A, O, Punched}, {A, F, Punched}, {A, A, Punched}, {A, P, Punched},   {A, S, Punched},   {A, U, TcpRelay},
    {P, O, Punched}, {P, F, Punched}, {P, A, Punched}, {P, P, Punched},   {P, S, Predicted}, {P, U, TcpRelay},
    {S, O, Punched}, {S, F, Punched}, {S, A, Punched}, {S, P, Predicted}, {S, S, UdpRelay},  {S, U, TcpRelay},
    {U, O, UdpRelay}, {U, F, UdpRelay}, {U, A, UdpRelay}, {U, P, UdpRelay},  {U, S, UdpRelay},  {U, U, TcpRelay},
};
// clang-format on

struct Expected {
    uint8_t mode;
    uint8_t relayType;
};

Expected expectedOn(Path path) {
    switch (path) {
        case Lan:
            return {CONN_MODE_LAN_MODE, PELX_RELAY_NONE};
        case UdpRelay:
            return {CONN_MODE_RLY_MODE, PELX_RELAY_UDP};
        case TcpRelay:
            return {CONN_MODE_RLY_MODE, PELX_RELAY_TCP};
        default:
            return {CONN_MODE_P2P_MODE, PELX_RELAY_NONE};
    }
}

bool isOn(int32_t sid, Expected expected) {
    const st_SInfoEx info = lab::sessionInfo(sid);
    return info.Mode == expected.mode && info.RelayType == expected.relayType;
}

class NatGrid : public testing::TestWithParam<Pair> {};

TEST_P(NatGrid, EndsOnItsPathAndCarriesFullDatagramsBothWays) {
    const Pair& pair = GetParam();
    lab::World world({.deviceNat = pair.device, .clientNat = pair.client});
    if (pair.path == Predicted) {
        const bool deviceIsSymmetric = pair.device == Nat::Symmetric;
        test::narrowPorts(world, deviceIsSymmetric ? world.deviceSite : world.clientSite,
                          deviceIsSymmetric ? world.clientSite : world.deviceSite);
    }
    const test::EchoDevice device(world.device);
    world.client.enter();
    const lab::Core core;

    const int32_t sid = lab::connectTo();
    ASSERT_GE(sid, 0);
    // The connect ends on the first path that works and goes on trying the better ones. A datagram that is on
    // its way while the peers change paths may be lost.
    const Expected expected = expectedOn(pair.path);
    int number = 0;
    ASSERT_TRUE(test::eventually([&] {
        test::echoNext(sid, number, kLossShowsWithin);
        return isOn(sid, expected);
    })) << "ends on mode "
        << int{lab::sessionInfo(sid).Mode} << ", relay " << int{lab::sessionInfo(sid).RelayType};
    for (int i = 0; i < kDatagrams; ++i) ASSERT_TRUE(test::echoNext(sid, number)) << "datagram " << number;
    EXPECT_TRUE(isOn(sid, expected)) << "it stays there";
}

std::string nameOf(const testing::TestParamInfo<Pair>& info) {
    return std::string("Device") + lab::toString(info.param.device) + "Client" +
           lab::toString(info.param.client);
}

INSTANTIATE_TEST_SUITE_P(Pairs, NatGrid, testing::ValuesIn(kGrid), nameOf);

}  // namespace
