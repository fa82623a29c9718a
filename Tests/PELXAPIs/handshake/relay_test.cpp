// Sessions through the stand-in's relay, between NATs that punching cannot cross.
#include <gtest/gtest.h>

#include "Support/end_to_end.h"
#include "Support/log_capture.h"

namespace {

using lab::Nat;

/// A datagram of the largest size, different for each number.
std::string fullDatagram(int number) {
    std::string datagram(PELX_MAX_PACKET_SIZE, '\0');
    for (size_t i = 0; i < datagram.size(); ++i) datagram[i] = static_cast<char>('a' + (i + number) % 26);
    return datagram;
}

/// Every datagram comes back whole and in turn.
void expectEchoOfFullDatagrams(int32_t sid, int count) {
    for (int i = 0; i < count; ++i) {
        const std::string datagram = fullDatagram(i);
        ASSERT_EQ(test::writeText(sid, datagram), PELX_MAX_PACKET_SIZE);
        ASSERT_EQ(test::readText(sid), datagram) << "datagram " << i;
    }
}

TEST(Relay, CarriesFullDatagramsBothWaysBetweenTwoSymmetricNats) {
    lab::World world({.deviceNat = Nat::Symmetric, .clientNat = Nat::Symmetric});
    const test::EchoDevice device(world.device);
    world.client.enter();
    const lab::Core core;

    const int32_t sid = lab::connectTo();
    ASSERT_GE(sid, 0);
    const st_SInfoEx info = lab::sessionInfo(sid);
    EXPECT_EQ(info.Mode, CONN_MODE_RLY_MODE);
    EXPECT_EQ(info.RelayType, PELX_RELAY_UDP);
    ASSERT_TRUE(test::echoes(sid));
    expectEchoOfFullDatagrams(sid, 50);
}

}  // namespace
