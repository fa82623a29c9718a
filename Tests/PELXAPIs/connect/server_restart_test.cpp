// Servers that are killed and started again while a device is registered and a client is connected to it:
// the session needs no server and goes on, the device registers again, and a later connect finds it.
#include <gtest/gtest.h>

#include "Support/end_to_end.h"

namespace {

using namespace std::chrono_literals;

/// A device's register-alive goes out this often; a server that knows it no more asks it for a register.
constexpr auto kLoginPeriod = 40s;
/// The world's P2P servers, each of which forgot the device.
constexpr int kServers = lab::WorldOptions{}.servers;

TEST(ServerRestart, TheSessionGoesOnAndTheDeviceRegistersAgainForTheNextConnect) {
    lab::World world;
    test::EchoDevice device(world.device);
    world.client.enter();
    const lab::Core core;
    const int32_t first = lab::connectTo();
    ASSERT_TRUE(test::echoes(first));

    world.stopServers();
    world.startServers();
    int number = 0;
    EXPECT_TRUE(test::echoNext(first, number)) << "the session needs no server";

    device.shiftWallClock(kLoginPeriod);
    world.standIn().waitForLine("asked for a register of LABCAMERA00000000001");
    for (int server = 0; server < kServers; ++server)
        world.standIn().waitForLine("registered LABCAMERA00000000001");
    const int32_t second = lab::connectTo();
    EXPECT_TRUE(test::echoes(second));
    EXPECT_TRUE(test::echoNext(first, number)) << "the first session goes on beside the second";
}

}  // namespace
