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

struct Pair {
    Nat device;
    Nat client;
    Path path;
    /// Where UDP is blocked, the session needs a TCP relay that works end to end.
    bool waitsForTcpRelay = false;
};

constexpr Nat O = Nat::Open, F = Nat::FullCone, A = Nat::AddressRestricted, P = Nat::PortRestricted,
              S = Nat::Symmetric, U = Nat::UdpBlocked;
constexpr bool kWaits = true;

// clang-format off
constexpr Pair kGrid[] = {
    {O, O, Path::Lan},       {O, F, Path::Punched},   {O, A, Path::Punched},
    {O, P, Path::Punched},   {O, S, Path::Punched},   {O, U, Path::TcpRelay, kWaits},
    {F, O, Path::Punched},   {F, F, Path::Punched},   {F, A, Path::Punched},
    {F, P, Path::Punched},   {F, S, Path::Punched},   {F, U, Path::TcpRelay, kWaits},
    {A, O, Path::Punched},   {A, F, Path::Punched},   {A, A, Path::Punched},
    {A, P, Path::Punched},   {A, S, Path::Punched},   {A, U, Path::TcpRelay, kWaits},
    {P, O, Path::Punched},   {P, F, Path::Punched},   {P, A, Path::Punched},
    {P, P, Path::Punched},   {P, S, Path::Predicted}, {P, U, Path::TcpRelay, kWaits},
    {S, O, Path::Punched},   {S, F, Path::Punched},   {S, A, Path::Punched},
    {S, P, Path::Predicted}, {S, S, Path::UdpRelay},  {S, U, Path::TcpRelay, kWaits},
    {U, O, Path::UdpRelay, kWaits}, {U, F, Path::UdpRelay, kWaits}, {U, A, Path::UdpRelay, kWaits},
    {U, P, Path::UdpRelay, kWaits}, {U, S, Path::UdpRelay, kWaits}, {U, U, Path::TcpRelay, kWaits},
};
// clang-format on

struct Expected {
    uint8_t mode;
    uint8_t relayType;
};

Expected expectedOn(Path path) {
    switch (path) {
        case Path::Lan:
            return {CONN_MODE_LAN_MODE, PELX_RELAY_NONE};
        case Path::UdpRelay:
            return {CONN_MODE_RLY_MODE, PELX_RELAY_UDP};
        case Path::TcpRelay:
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
    if (pair.waitsForTcpRelay) GTEST_SKIP() << "waits for the TCP relay to carry a session end to end";
    lab::World world({.deviceNat = pair.device, .clientNat = pair.client});
    if (pair.path == Path::Predicted) {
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
