// How connects to a real device end, by way of the stand-in servers.
#include <gtest/gtest.h>

#include <future>

#include "Support/connect_options.h"
#include "Support/end_to_end.h"
#include "Support/log_capture.h"
#include "Support/wall_clock.h"

namespace {

using namespace std::chrono_literals;

class ConnectResult : public testing::Test {
protected:
    void startClient() {
        world_.client.enter();
        core_.emplace();
    }

    void startBoth(const test::EchoDevice::Start& start = [] { lab::goOnline(); }) {
        device_.emplace(world_.device, start);
        startClient();
    }

    static void expectFailure(int32_t result, int32_t code, int32_t sid = 0) {
        EXPECT_EQ(result, code);
        EXPECT_EQ(PELX_Get_SessionID(), sid) << "the SID was not given back";
        PELX_Session_Close(sid);
    }

    lab::World world_;
    std::optional<test::EchoDevice> device_;
    std::optional<lab::Core> core_;
};

TEST_F(ConnectResult, ADeviceThatIsNotLoggedInIsOffline) {
    startClient();
    expectFailure(lab::connectTo(), PELX_ER_DEVICE_OFFLINE);
}

TEST_F(ConnectResult, AWrongKeyIsRefusedAndTheRightOneGetsInWhateverTheUidsCaseAndTail) {
    startBoth();
    expectFailure(lab::connectTo({.key = "Wrong123"}), PELX_ER_WRONG_AUTH_KEY);
    EXPECT_TRUE(test::echoes(lab::connectTo({.uid = "labcamera00000000001-tail"})));
}

TEST_F(ConnectResult, AKeyForADeviceWithoutOneIsRefused) {
    startBoth([] { lab::goOnline({.key = nullptr}); });
    expectFailure(lab::connectTo(), PELX_ER_DEVICE_AUTH_DISABLED);
    EXPECT_TRUE(test::echoes(PELX_Connect_ByUID(lab::kUid)));
}

TEST_F(ConnectResult, AFullDeviceRefusesTheNextClient) {
    startBoth([] {
        PELX_DeInitialize();
        PELX_Set_Max_Session_Number(1);
        PELX_Initialize2(0);
        lab::goOnline();
    });
    ASSERT_TRUE(test::echoes(lab::connectTo()));
    expectFailure(lab::connectTo(), PELX_ER_DEVICE_EXCEED_MAX_SESSION, 1);
}

TEST_F(ConnectResult, ADeviceCannotConnectToItself) {
    startClient();
    lab::goOnline();
    expectFailure(lab::connectTo(), PELX_ER_UID_REFUSED);
}

TEST_F(ConnectResult, SilentServersLeaveItToTheTimeOutOrAStop) {
    world_.stopServers();
    startClient();
    PELXConnectInput input = lab::connectInput();
    input.timeout = 1;
    expectFailure(PELX_Connect_ByUIDEx(lab::kUid, PELX_Get_SessionID(), &input), PELX_ER_TIMEOUT);

    const test::LogCapture log;
    auto result = std::async(std::launch::async, [] { return lab::connectTo(); });
    EXPECT_TRUE(log.waitFor("Use cached server list: false"));
    PELX_Connect_Stop_BySID(0);
    expectFailure(result.get(), PELX_ER_CONNECT_IS_STOPPED);
}

TEST_F(ConnectResult, WithoutTcpAndWithoutATimeOutSilentMastersStillEndIt) {
    world_.stopServers();
    startClient();
    const test::ConnectOptionsInForce options({.IsParallel = 1, .IsServer = 1});
    auto result = std::async(std::launch::async, [] { return PELX_Connect_ByUID(lab::kUid); });
    while (result.wait_for(20ms) == std::future_status::timeout) test::passTime(10s);
    expectFailure(result.get(), PELX_ER_MASTER_NOT_RESPONDING);
}

TEST_F(ConnectResult, TheServerListServesLaterConnectsForAnHour) {
    startClient();
    const test::LogCapture log;
    const auto queriesAfter = [&](std::chrono::minutes pause) {
        test::passTime(pause);
        EXPECT_EQ(lab::connectTo(), PELX_ER_DEVICE_OFFLINE);
        return log.count("Use cached server list: false");
    };
    EXPECT_EQ(queriesAfter(0min), 1);
    EXPECT_EQ(queriesAfter(55min), 1);
    EXPECT_EQ(queriesAfter(10min), 2);
}

}  // namespace
