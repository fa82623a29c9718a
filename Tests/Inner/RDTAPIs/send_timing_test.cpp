#include <gtest/gtest.h>

#include <optional>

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

TEST(SendCycle, AgesAPacketFromItsLastSendAndTakesAClockSetBackAsAFreshSend) {
    RDTList_t item;
    uint64_t age = 1;
    EXPECT_EQ(ListItemAge2(item, 5000, age), 1);
    EXPECT_EQ(age, kNeverSentAgeUs);
    item.Header.send = 1;
    item.sentUs = 1000;
    EXPECT_EQ(ListItemAge2(item, 5000, age), 1);
    EXPECT_EQ(age, 4000U);
    item.sentUs = 9000;
    EXPECT_EQ(ListItemAge2(item, 5000, age), 0);
    // The walk then waits a whole time-out from now, not the few microseconds left of the old send time.
    EXPECT_EQ(ListItemAge2(item, 6000, age), 1);
    EXPECT_EQ(age, 1000U);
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

/// How a send thread's cycles of one length count the watchdog down from its start: the virtual time at
/// which it runs out, if it does before `untilMs`, and the heartbeats sent. The peer, silent otherwise, is
/// heard once at `heardAtMs`.
struct Countdown {
    std::optional<uint64_t> expiredAtMs;
    int heartbeats = 0;
};

Countdown runCycles(bool created, int32_t periodMs, uint64_t untilMs, std::optional<uint64_t> heardAtMs) {
    HeartbeatCycles cycles;
    uint8_t watchdog = kWatchdogSeconds;
    Countdown outcome;
    for (uint64_t now = 0; now < untilMs; now += static_cast<uint64_t>(periodMs)) {
        if (heardAtMs && now >= *heardAtMs) {
            watchdog = kWatchdogSeconds;
            heardAtMs.reset();
        }
        if (cycles.countsDown(created) && countDownWatchdog(watchdog)) {
            outcome.expiredAtMs = now;
            return outcome;
        }
        if (cycles.sendsHeartbeat(created)) {
            ++outcome.heartbeats;
            cycles.heartbeatSent();
        }
        cycles.cycleWaited(periodMs);
    }
    return outcome;
}

TEST(Watchdog, RunsOutAfterItsSecondsOfSendCyclesWithoutAWordFromThePeer) {
    struct Case {
        const char* what;
        int32_t periodMs;
        std::optional<uint64_t> heardAtMs;
        uint64_t expiredAtMs;
        int heartbeats;  ///< One a second, up to the one that the end takes the place of.
    };
    for (const Case& c : {Case{"idle cycles", kLongestPeriodMs, std::nullopt, 120000, 119},
                          {"busy cycles", kShortestPeriodMs, std::nullopt, 120000, 119},
                          {"heard half way", kLongestPeriodMs, 60500, 180000, 179},
                          // A second of cycles that do not add up to one exactly is a little longer.
                          {"30 ms cycles", 30, std::nullopt, 120 * 1020, 119}}) {
        SCOPED_TRACE(c.what);
        const Countdown run = runCycles(true, c.periodMs, 200000, c.heardAtMs);
        EXPECT_EQ(run.expiredAtMs, c.expiredAtMs);
        EXPECT_EQ(run.heartbeats, c.heartbeats);
    }
}

TEST(Watchdog, DoesNotRunWhileTheStreamIsBeingCreated) {
    const Countdown run = runCycles(false, kShortestPeriodMs, 200000, std::nullopt);
    EXPECT_FALSE(run.expiredAtMs);
    EXPECT_EQ(run.heartbeats, 1999);  // one every five cycles, from the fifth on
}

}  // namespace
