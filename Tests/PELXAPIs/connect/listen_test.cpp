#include <future>

#include "Support/wired_session.h"
#include "session/accepted_ports.h"

namespace {

using namespace pelx;
using namespace std::chrono_literals;

/// Returns once the listen has opened its port.
std::future<int32_t> listenOn(uint16_t port) {
    auto result =
        std::async(std::launch::async, [=] { return PELX_Listen_ByPort_Internal(0, port, kCallerTag); });
    EXPECT_TRUE(test::eventually([&] { return is_pelxport_accepted(port); }));
    return result;
}

int32_t clientArrives(uint16_t port) {
    const ControlLock lock;
    const int32_t sid = test::wireSession({"127.0.0.1", 9}, {.role = CHARA_PELX_DEVICE});
    gSessionInfo[sid].nPELXPort = port;
    return sid;
}

TEST(Listen, EachSessionGoesOnceToAListenOnItsPort) {
    const test::StartedCore core;
    auto plain = listenOn(0);
    auto special = listenOn(7);
    const int32_t first = clientArrives(7);
    EXPECT_EQ(special.get(), first);
    const int32_t second = clientArrives(0);
    EXPECT_EQ(plain.get(), second);

    const auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(PELX_Listen(25), PELX_ER_TIMEOUT);
    EXPECT_GE(std::chrono::steady_clock::now() - start, 20ms);
}

TEST(Listen, AFullTableIsReportedOnlyOnceItsLastSessionIsHandedOver) {
    ASSERT_EQ(PELX_Set_Max_Session_Number(1), 0);
    {
        const test::StartedCore core;
        clientArrives(0);
        EXPECT_EQ(PELX_Listen(0), 0);
        EXPECT_EQ(PELX_Listen(0), PELX_ER_EXCEED_MAX_SESSION);
    }
    PELX_Set_Max_Session_Number(kDefaultSessions);
}

TEST(Listen, AnExitEndsAllWaitingListensAndNoLaterOne) {
    const test::StartedCore core;
    auto one = listenOn(1);
    auto other = listenOn(2);
    PELX_Listen_Exit();
    EXPECT_EQ(PELX_Listen(20), PELX_ER_TIMEOUT);
    EXPECT_EQ(one.get(), PELX_ER_LISTEN_EXITED);
    EXPECT_EQ(other.get(), PELX_ER_LISTEN_EXITED);
}

TEST(Listen, ItNeedsTheCallerTagAndEndsWithTheCore) {
    const test::StartedCore core;
    EXPECT_EQ(PELX_Listen_ByPort_Internal(0, 3, kCallerTag + 1), 9999);
    EXPECT_FALSE(is_pelxport_accepted(3));

    auto waiting = listenOn(0);
    PELX_DeInitialize();
    EXPECT_EQ(waiting.get(), PELX_ER_NOT_INITIALIZED);
    EXPECT_EQ(PELX_Listen(0), PELX_ER_NOT_INITIALIZED);
}

}  // namespace
