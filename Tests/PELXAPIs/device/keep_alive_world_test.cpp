// A logged-in device that stays registered through what its network and its servers do to it.
#include <gtest/gtest.h>

#include "Support/end_to_end.h"
#include "Support/log_capture.h"
#include "Support/wall_clock.h"
#include "device/login_state.h"

namespace {

using namespace std::chrono_literals;

/// Brings the next run of the login task, and returns once it has run.
void nextLoginRun(const test::LogCapture& log) {
    const int before = log.count("[SendDeviceLoginCB] Task started!");
    test::passTime(40s);
    ASSERT_TRUE(test::eventually([&] { return log.count("[SendDeviceLoginCB] Task started!") > before; }));
}

TEST(KeepAliveWorld, WhereUdpIsBlockedTheDeviceLogsInOverTcpAndStaysRegistered) {
    lab::World world({.deviceNat = lab::Nat::UdpBlocked});
    world.device.enter();
    const test::LogCapture log;
    const lab::Core core;
    ASSERT_EQ(lab::logIn(), PELX_ER_NoERROR);
    EXPECT_TRUE(gbFlagUseTcpSocket);
    EXPECT_NE(world.standIn().waitForLine("registered LABCAMERA00000000001").find("over TCP"),
              std::string::npos);

    // Six silent runs would clear the registered bit; answers over TCP keep it.
    for (int run = 0; run < 7; ++run) nextLoginRun(log);
    ASSERT_TRUE(test::eventually([] { return gLoginFailedCnt == 0; }));
    EXPECT_TRUE(gLoginInfo & PELX_LOGIN_REGISTERED);
    EXPECT_TRUE(gbFlagUseTcpSocket);
}

TEST(KeepAliveWorld, TheDeviceRegistersAgainWhenARestartedServerAsksForIt) {
    lab::World world;
    world.device.enter();
    const test::LogCapture log;
    const lab::Core core;
    ASSERT_EQ(lab::logIn(), PELX_ER_NoERROR);
    world.standIn().waitForLine("registered LABCAMERA00000000001");

    world.stopServers();
    world.startServers();
    nextLoginRun(log);
    world.standIn().waitForLine("asked for a register of LABCAMERA00000000001");
    EXPECT_NE(world.standIn().waitForLine("registered LABCAMERA00000000001").find("over UDP"),
              std::string::npos);
}

}  // namespace
