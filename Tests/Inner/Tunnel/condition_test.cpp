#include <gtest/gtest.h>

#include <cerrno>
#include <chrono>
#include <thread>

#include "buffer/condition.h"

namespace {

using Clock = std::chrono::steady_clock;

TEST(TunnelCondition, ATimedWaitEndsAtItsTimeOrOnASignal) {
    PELX_Condition condition;
    ASSERT_EQ(PELX_Condition_Initialize(&condition), 0);

    // 1500 ms carries past a whole second, where a deadline that is put together wrongly is refused.
    ASSERT_EQ(PELX_Condition_Lock(&condition), 0);
    const Clock::time_point start = Clock::now();
    EXPECT_EQ(PELX_Condition_TimedWait(&condition, 1500), ETIMEDOUT);
    const auto waited = Clock::now() - start;
    EXPECT_GE(waited, std::chrono::milliseconds(1500));
    EXPECT_LT(waited, std::chrono::milliseconds(3000));

    bool signalled = false;
    std::thread signaller([&] {
        PELX_Condition_Lock(&condition);
        signalled = true;
        PELX_Condition_Signal(&condition);
        PELX_Condition_Unlock(&condition);
    });
    int32_t result = 0;
    while (!signalled && result == 0) result = PELX_Condition_TimedWait(&condition, 10000);
    EXPECT_EQ(result, 0);
    EXPECT_TRUE(signalled);
    PELX_Condition_Unlock(&condition);
    signaller.join();
    EXPECT_EQ(PELX_Condition_Deinitialize(&condition), 0);
}

}  // namespace
