#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <future>
#include <latch>
#include <thread>
#include <vector>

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

TEST(TunnelCondition, ABroadcastWakesEveryWaiterAndATryLockFailsWhileAnotherThreadHoldsTheMutex) {
    PELX_Condition condition;
    ASSERT_EQ(PELX_Condition_Initialize(&condition), 0);
    constexpr int kWaiters = 3;
    std::latch counted(kWaiters);
    bool released = false;
    std::vector<std::future<void>> waiters;
    for (int i = 0; i < kWaiters; ++i) {
        waiters.push_back(std::async(std::launch::async, [&] {
            PELX_Condition_Lock(&condition);
            counted.count_down();  // the mutex is let go only inside the wait
            while (!released) PELX_Condition_Wait(&condition);
            PELX_Condition_Unlock(&condition);
        }));
    }
    counted.wait();
    ASSERT_EQ(PELX_Condition_Lock(&condition), 0);  // every waiter is inside its wait now
    std::async(std::launch::async, [&] { EXPECT_NE(PELX_Condition_Trylock(&condition), 0); }).get();

    // One broadcast, no waiter waking another: a signal would leave all but one asleep.
    released = true;
    EXPECT_EQ(PELX_Condition_Broadcast(&condition), 0);
    PELX_Condition_Unlock(&condition);
    for (std::future<void>& waiter : waiters) {
        EXPECT_EQ(waiter.wait_for(std::chrono::seconds(5)), std::future_status::ready);
    }
    while (std::any_of(waiters.begin(), waiters.end(), [](const std::future<void>& waiter) {
        return waiter.wait_for(std::chrono::milliseconds(100)) != std::future_status::ready;
    })) {
        PELX_Condition_Broadcast(&condition);  // so that a failed run still ends
    }

    EXPECT_EQ(PELX_Condition_Trylock(&condition), 0);
    PELX_Condition_Unlock(&condition);
    EXPECT_EQ(PELX_Condition_Deinitialize(&condition), 0);
}

}  // namespace
