#include <gtest/gtest.h>

#include "engine/send_timing.h"
#include "stream/stream.h"

using namespace pelx::rdt;

namespace {

TEST(SendCycle, LastsUntilTheNextResendWithinItsBounds) {
    constexpr uint32_t kRto = 500000;
    struct Case {
        uint64_t ageUs;
        bool created;
        int32_t periodMs;
    };
    for (const Case& c : {Case{400000, true, 100},
                          {490000, true, 20},
                          {250000, true, 100},
                          {420000, true, 80},
                          {kNeverSentAgeUs, true, 20},
                          {400000, false, 20}}) {
        SCOPED_TRACE(c.ageUs);
        EXPECT_EQ(cyclePeriodMs(static_cast<int32_t>(msUntilDue(c.ageUs, kRto)), c.created), c.periodMs);
    }
}

TEST(SendCycle, BacksTheTimeOutOffByDoublingUpToEightSeconds) {
    uint32_t rto = kInitialRtoUs;
    std::vector<uint32_t> seen;
    for (int walk = 0; walk < 6; ++walk) seen.push_back(rto = backedOff(rto));
    EXPECT_EQ(seen, (std::vector<uint32_t>{1000000, 2000000, 4000000, 8000000, 8000000, 8000000}));
    EXPECT_EQ(backedOff(UINT32_MAX), kMaxRtoUs);
}

TEST(SendCycle, SendsHeartbeatsAndCountsTheWatchdogDownByTheStreamsState) {
    EXPECT_FALSE(ShouldSendHeartBeat(false, 99));
    EXPECT_TRUE(ShouldSendHeartBeat(false, 100));
    EXPECT_FALSE(ShouldSendHeartBeat(true, 999));
    EXPECT_TRUE(ShouldSendHeartBeat(true, 1000));
    EXPECT_FALSE(ShouldCountDownHeartBeat(false, 5000));
    EXPECT_FALSE(ShouldCountDownHeartBeat(true, 999));
    EXPECT_TRUE(ShouldCountDownHeartBeat(true, 1000));
}

}  // namespace
