// Clients of a device that sleeps: a connect is told so, and the servers take requests to wake it, from the
// application or from the connect itself.
#include <gtest/gtest.h>

#include <atomic>
#include <future>

#include "PELXAPIs/servers/servers_fixture.h"
#include "Support/end_to_end.h"
#include "pelx/core/online.h"
#include "pelx/core/wakeup.h"

namespace {

using namespace std::chrono_literals;

std::atomic<bool> gAsleep{false};

void keepRecords(PELX_WakeUpDataEx* data, uint32_t /*count*/, int32_t error) {
    PELX_WakeUp_DeInitEx(data);
    gAsleep = error == PELX_ER_NoERROR;
}

/// A device without a key, which logs in and then goes to sleep.
class SleepingDevice : public testing::Test {
protected:
    SleepingDevice()
        : device_(world_.device, [](lab::Channel& parent) {
              const lab::Core core;
              lab::goOnline({.key = nullptr});
              // A server that has not registered it yet would not take its sleep.
              parent.meet("registered");
              ASSERT_EQ(PELX_WakeUp_Get_SleepPacketEx(keepRecords, 0), PELX_ER_NoERROR);
              ASSERT_TRUE(test::eventually([] { return gAsleep.load(); }));
              parent.meet("asleep");
              parent.waitForEnd();
          }) {
        for (int server = 0; server < 2; ++server)
            world_.standIn().waitForLine("registered LABCAMERA00000000001");
        device_.meet("registered");
        world_.client.enter();
        core_.emplace();
        device_.meet("asleep");
    }

    int32_t connect() { return lab::connectTo({.key = nullptr}); }

    lab::World world_;
    test::Peer device_;
    std::optional<lab::Core> core_;
};

TEST_F(SleepingDevice, AConnectIsToldThatItSleepsAndTheApplicationCanAskToWakeIt) {
    EXPECT_EQ(PELX_WakeUp_WakeDevice(lab::kUid), PELX_ER_FAIL) << "no server of the device is known yet";
    EXPECT_EQ(PELX_WakeUp_WakeDevice(nullptr), PELX_ER_INVALID_ARG);

    EXPECT_EQ(connect(), PELX_ER_DEVICE_IS_SLEEP);
    EXPECT_EQ(PELX_Get_SessionID(), 0) << "the SID was not given back";
    PELX_Session_Close(0);

    // The connect left the device's servers known.
    EXPECT_GT(PELX_WakeUp_WakeDevice("labcamera00000000001"), 0);
    for (int server = 0; server < 2; ++server) {
        const std::string line = world_.standIn().waitForLine("asked to wake LABCAMERA00000000001");
        EXPECT_NE(line.find("over UDP, which sleeps"), std::string::npos) << line;
    }
    EXPECT_EQ(world_.standIn().output().find("by a precheck"), std::string::npos)
        << "a connect without automatic wake-up asked to wake the device";

    // Its servers still know when it last logged in, and say neither online nor offline.
    PELXCheckDeviceOutput output{.Status = 7};
    EXPECT_EQ(PELX_Check_Device_OnlineEx(lab::kUid, nullptr, &output, 20'000, nullptr), PELX_ER_NoERROR);
    EXPECT_EQ(output.Status, 7U);
    EXPECT_GT(output.LastLoginTimestamp, 0U);
}

TEST_F(SleepingDevice, WithAutomaticWakeUpTheConnectAsksTheServersToWakeItAndGoesOn) {
    PELX_WakeUp_Setup_Auto_WakeUp(1);
    auto result = std::async(std::launch::async, [this] { return connect(); });
    world_.standIn().waitForLine("by a precheck");
    EXPECT_EQ(result.wait_for(0s), std::future_status::timeout) << "the connect ended with " << result.get();
    EXPECT_EQ(PELX_Connect_Stop_BySID(0), 0);
    EXPECT_EQ(result.get(), PELX_ER_CONNECT_IS_STOPPED);

    // A stop of the core turns it off.
    core_.reset();
    core_.emplace();
    EXPECT_EQ(connect(), PELX_ER_DEVICE_IS_SLEEP);
}

// Behind NAT64 a server's address is an IPv6 one, which no socket of ours reaches: the application hears so
// in its own codes, never in those of the platform layer, which it does not know.
TEST(WakeRequests, ThatNoSocketReachesAreRefusedInTheApplicationsCodes) {
    const test::StartedCore core;
    test::storeGroup(test::kDeviceUid);
    ASSERT_EQ(test::storeList({"127.0.0.1"}), 0);
    EXPECT_GT(PELX_WakeUp_WakeDevice(test::kDeviceUid), 0);
    {
        const pelx::Lock lock(gVPGServerListLock);
        pelx_ip_addr& server = getP2PSrvList(test::kDeviceUid)->server_info[0].pAddrv6;
        ASSERT_EQ(pelx_netaddr_put_content("64:ff9b::7f00:1", htons(10001), &server), 0);
    }
    EXPECT_EQ(PELX_WakeUp_WakeDevice(test::kDeviceUid), PELX_ER_NOT_SUPPORT);
}

}  // namespace
