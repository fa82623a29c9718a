// Sessions through the stand-in's relay, between NATs that punching cannot cross.
#include <gtest/gtest.h>

#include <utility>

#include "Support/end_to_end.h"
#include "Support/log_capture.h"

namespace {

using lab::Nat;
using namespace std::chrono_literals;

/// An echo in the lab comes back in a millisecond or two.
constexpr auto kLossShowsWithin = 500ms;

/// Every datagram comes back whole and in turn.
void expectEchoOfFullDatagrams(int32_t sid, int count) {
    for (int i = 0; i < count; ++i) {
        const std::string datagram = test::fullDatagram(i);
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

TEST(Relay, CarriesTheClosesOfEitherSide) {
    lab::World world({.deviceNat = Nat::Symmetric, .clientNat = Nat::Symmetric});
    test::Peer device(world.device, [](lab::Channel& parent) {
        const lab::Core core;
        lab::goOnline();
        parent.meet("online");
        const int32_t first = lab::acceptClient();
        EXPECT_EQ(test::readText(first), "close, please");
        PELX_Session_Close(first);
        const int32_t second = lab::acceptClient();
        EXPECT_TRUE(test::eventually(
            [&] { return PELX_Check_Session_Status(second) == PELX_ER_SESSION_CLOSE_BY_REMOTE; }));
        parent.meet("done");
    });
    world.client.enter();
    const lab::Core core;
    device.meet("online");

    const int32_t first = lab::connectTo();
    ASSERT_GE(first, 0);
    ASSERT_EQ(lab::sessionInfo(first).Mode, CONN_MODE_RLY_MODE);
    ASSERT_GT(test::writeText(first, "close, please"), 0);
    EXPECT_TRUE(test::eventually(
        [&] { return PELX_Check_Session_Status(first) == PELX_ER_SESSION_CLOSE_BY_REMOTE; }));

    const int32_t second = lab::connectTo();
    ASSERT_GE(second, 0);
    PELX_Session_Close(second);
    device.meet("done");
}

/// Keeps the client's router from passing anything between the two sites, as long as it lives.
class DirectPathCut {
public:
    DirectPathCut(const lab::World& world) : router_(world.clientSite.gateway()) {
        const std::string device = world.deviceSite.gateway().address();
        router_.shell("nft -f -",
                      "table ip cut {\n chain forward { type filter hook forward priority -50;\n"
                      "  ip saddr " +
                          device + " drop\n  ip daddr " + device + " drop\n }\n}\n");
    }
    DirectPathCut(const DirectPathCut&) = delete;
    DirectPathCut& operator=(const DirectPathCut&) = delete;
    ~DirectPathCut() { heal(); }

    void heal() {
        if (std::exchange(cut_, false)) router_.shell("nft delete table ip cut");
    }

private:
    lab::Host router_;
    bool cut_ = true;
};

uint8_t modeOf(int32_t sid) {
    return lab::sessionInfo(sid).Mode;
}

TEST(Relay, ARelayedSessionMovesToADirectPathOnceOneOpensAndGoesOn) {
    lab::World world;
    DirectPathCut cut(world);
    const test::EchoDevice device(world.device);
    world.client.enter();
    const lab::Core core;

    const int32_t sid = lab::connectTo();
    ASSERT_GE(sid, 0);
    ASSERT_EQ(modeOf(sid), CONN_MODE_RLY_MODE);
    ASSERT_TRUE(test::echoes(sid));
    int number = 0;
    for (int i = 0; i < 20; ++i) ASSERT_TRUE(test::echoNext(sid, number)) << "datagram " << number;

    // The connect's punching goes on, and gets through now. A datagram that is on the way while the two
    // peers change paths may be lost.
    cut.heal();
    ASSERT_TRUE(test::eventually([&] {
        test::echoNext(sid, number, kLossShowsWithin);
        return modeOf(sid) == CONN_MODE_P2P_MODE;
    }));
    EXPECT_EQ(lab::sessionInfo(sid).RelayType, PELX_RELAY_NONE);
    for (int i = 0; i < 50; ++i) ASSERT_TRUE(test::echoNext(sid, number)) << "datagram " << number;
}

}  // namespace
