// Servers that are killed and started again while a device is registered and a client is connected to it or
// connecting: the session needs no server and goes on, the device registers again, and a later connect finds
// it.
#include <gtest/gtest.h>

#include <future>

#include "Support/end_to_end.h"
#include "Support/log_capture.h"
#include "pelx/core/setup.h"

namespace {

using namespace std::chrono_literals;

/// A device's register-alive goes out this often; a server that knows it no more asks it for a register.
constexpr auto kLoginPeriod = 40s;
/// The world's P2P servers, each of which forgot the device.
constexpr int kServers = lab::WorldOptions{}.servers;
constexpr char kRegistered[] = "registered LABCAMERA00000000001";
constexpr uint32_t kAliveTimeoutSec = 2;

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

    device.passTime(kLoginPeriod);
    world.standIn().waitForLine("asked for a register of LABCAMERA00000000001");
    for (int server = 0; server < kServers; ++server) world.standIn().waitForLine(kRegistered);
    const int32_t second = lab::connectTo();
    EXPECT_TRUE(test::echoes(second));
    EXPECT_TRUE(test::echoNext(first, number)) << "the first session goes on beside the second";
}

// A connect that asks while the servers are away ends once they are back: found, or told that the device is
// offline while it has not registered again. The next one finds it.
TEST(ServerRestart, AConnectThatRunsThroughTheRestartEndsAndTheNextFindsTheDevice) {
    lab::World world;
    test::EchoDevice device(world.device);
    world.client.enter();
    const test::LogCapture log;
    const lab::Core core;
    world.stopServers();
    auto connecting = std::async(std::launch::async, [] { return lab::connectTo(); });
    ASSERT_TRUE(log.waitFor("Use cached server list: false"));

    world.startServers();
    device.passTime(kLoginPeriod);
    ASSERT_EQ(connecting.wait_for(test::kPatience), std::future_status::ready) << "the connect hangs";
    const int32_t during = connecting.get();
    if (during >= 0) {
        EXPECT_TRUE(test::echoes(during));
    } else {
        EXPECT_EQ(during, PELX_ER_DEVICE_OFFLINE);
    }
    for (int server = 0; server < kServers; ++server) world.standIn().waitForLine(kRegistered);
    EXPECT_TRUE(test::echoes(lab::connectTo()));
}

// A relayed session lives in its server: when that goes, the session ends with the silence of its peer,
// and once the device has registered again a new connect is relayed by the restarted server.
TEST(ServerRestart, ARelayedSessionEndsByTimeOutAndANewOneIsRelayedAgain) {
    lab::World world({.deviceNat = lab::Nat::Symmetric, .clientNat = lab::Nat::Symmetric});
    test::EchoDevice device(world.device);
    world.client.enter();
    const lab::Core core;
    const int32_t first = lab::connectTo();
    ASSERT_TRUE(test::echoes(first));
    ASSERT_EQ(lab::sessionInfo(first).RelayType, PELX_RELAY_UDP);

    PELX_Setup_Session_Alive_Timeout(kAliveTimeoutSec);
    world.stopServers();
    world.startServers();
    EXPECT_TRUE(test::eventually(
        [&] { return PELX_Check_Session_Status(first) == PELX_ER_REMOTE_TIMEOUT_DISCONNECT; }));
    PELX_Session_Close(first);

    device.passTime(kLoginPeriod);
    for (int server = 0; server < kServers; ++server) world.standIn().waitForLine(kRegistered);
    const int32_t second = lab::connectTo();
    ASSERT_TRUE(test::echoes(second));
    EXPECT_EQ(lab::sessionInfo(second).RelayType, PELX_RELAY_UDP);
}

}  // namespace
