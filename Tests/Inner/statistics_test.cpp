/*
 * Feeds frames and events to the per-second statistic rings in virtual time and checks the quality
 * level that is derived from them. A ring keeps ten records; once a second has passed, the current
 * record is closed and the next one begins. With KUVE enabled, the close of a second also takes a
 * step: it may lower or raise the level or ask for a clean buffer, and the frames in between
 * repeat the stored answer. The last tests read rings that come from a peer or hold a corrupt
 * index.
 */
#include <gmock/gmock.h>

#include <cstring>
#include <vector>

#include "congestion/kuve.h"

namespace {

using namespace pelx;
using testing::ElementsAre;
using testing::Pair;

constexpr uint32_t kStart = 1'000'000;
constexpr uint32_t kFrameGapMs = 100;
constexpr uint32_t kFrameBytes = 10'000;  // ten frames a second: 100 kB/s

/// A server with resend queueing video frames in virtual time.
class Server : public testing::Test {
protected:
    Server() { EXPECT_TRUE(__initKUVEConfig(&config, kStart)); }
    ~Server() override { __releaseKUVEConfig(config); }

    // The fixed arguments are a keep time of 5 s, an increase condition of 3 s and a decrease
    // ratio of 50%. The tests below count on these values.
    void enable(uint32_t level, uint32_t cleanConditionSec = 3, uint32_t cleanRatio = 50) {
        ASSERT_EQ(_avKUVESetting(config, 1, cleanConditionSec, cleanRatio, 5, 3, 50, level), 0);
    }

    int32_t frame(uint32_t queue) {
        situation.queueBytes = queue;
        // The index of the ring moves just when a second is closed, so comparing it before and
        // after the frame tells which frames closed one. The close is noted with the frame's own
        // time, before the tick moves on.
        const uint16_t index = rings.m_statisticalDataSlot.usIndex;
        const int32_t answer = caluStatistics(rings, config, situation,
                                              STATISTICAL_DATA_TYPE_SERVER_VDATABYTE, kFrameBytes, tick);
        if (rings.m_statisticalDataSlot.usIndex != index) closes.emplace_back(tick - kStart, answer);
        tick += kFrameGapMs;
        return answer;
    }

    /// Frames for `ms`, the queue at `queue` bytes; what the last of them answered.
    int32_t run(uint32_t ms, uint32_t queue) {
        int32_t answer = 0;
        // One frame goes out each 100 ms, starting at the current tick. run(2000, ...) from the
        // start thus covers 0 to 1900 ms, and the close at 2 s falls to the frame after it.
        for (uint32_t spent = 0; spent < ms; spent += kFrameGapMs) answer = frame(queue);
        return answer;
    }

    int32_t level() const { return _avGetKUVELevel(config, nullptr); }

    StatisticRings rings;
    AVKUVEConfig_t* config = nullptr;
    CaluSituation situation{0, 10'000'000, true, false, true};
    uint32_t tick = kStart;
    std::vector<std::pair<uint32_t, int32_t>> closes;  // (ms since the start, answer) at each close
};

TEST_F(Server, SettingsOutOfRangeAreRefused) {
    struct Setting {
        uint32_t clean, ratio, keep, increase, decrease, level;
    };
    // Each row breaks one limit and keeps the rest valid: the clean condition lies in 3 to 9 s,
    // the ratio in 50 to 100, the keep time is at least 5 s, the increase condition at least 3 s,
    // the decrease ratio in 1 to 100, and the level at most 4. In the last row the keep time would
    // overflow 32 bits once turned into milliseconds.
    for (const Setting& bad :
         {Setting{2, 50, 5, 3, 50, 0}, Setting{10, 50, 5, 3, 50, 0}, Setting{3, 49, 5, 3, 50, 0},
          Setting{3, 101, 5, 3, 50, 0}, Setting{3, 50, 4, 3, 50, 0}, Setting{3, 50, 5, 2, 50, 0},
          Setting{3, 50, 5, 3, 0, 0}, Setting{3, 50, 5, 3, 101, 0}, Setting{3, 50, 5, 3, 50, 5},
          Setting{3, 50, UINT32_MAX / 100, 3, 50, 0}}) {
        // The limits hold for switching off as well, so a bad value is refused with either flag.
        for (const uint32_t enable : {0U, 1U}) {
            EXPECT_EQ(_avKUVESetting(config, enable, bad.clean, bad.ratio, bad.keep, bad.increase,
                                     bad.decrease, bad.level),
                      AV_ER_INVALID_ARG);
        }
    }
    EXPECT_FALSE(is_KUVE_enabled(config));
    EXPECT_EQ(level(), AV_ER_INVALID_ARG);

    ASSERT_EQ(_avKUVESetting(config, 1, 9, 100, 60, 4, 1, 2), 0);
    EXPECT_EQ(level(), 2);
    EXPECT_EQ(_avGetKUVECleanBufCondSec(config), 9);
    EXPECT_EQ(config->nAdjustmentKeepTimeMs, 60'000U);
    // Switching off ignores the values given and puts the defaults back: 3000 ms for the clean
    // condition and level 4.
    ASSERT_EQ(_avKUVESetting(config, 0, 9, 100, 60, 4, 1, 2), 0);
    EXPECT_EQ(_avGetKUVECleanBufCondSec(config), AV_ER_INVALID_ARG);
    EXPECT_EQ(config->nCleanBufferConditionMs, 3000U);
    EXPECT_EQ(config->nCurrentKUVELevel, 4U);
    EXPECT_EQ(_avKUVESetting(nullptr, 1, 3, 50, 5, 3, 50, 0), AV_ER_INVALID_ARG);
}

TEST(Kuve, OnlyAServerWithResendMayUseIt) {
    int32_t error = 0;
    EXPECT_EQ(_can_use_KUVE(true, true, &error), 1);
    EXPECT_EQ(error, 0);
    EXPECT_EQ(_can_use_KUVE(true, false, &error), 0);
    EXPECT_EQ(error, AV_ER_INVALID_ARG);
    EXPECT_EQ(_can_use_KUVE(false, true, &error), 0);
    EXPECT_EQ(error, kAvErNoPermission);
}

TEST_F(Server, WithoutKuveAFrameAnswersZero) {
    EXPECT_EQ(run(5000, 9'000'000), 0);
    // Fifty frames run from 0 to 4900 ms and close a second at 1000, 2000, 3000 and 4000 ms.
    EXPECT_EQ(closes.size(), 4U);
}

TEST_F(Server, AFullQueueAsksForACleanBufferAtTheCloseOfASecond) {
    enable(AV_KUVE_LEVEL_QUALITY_HIGH,
           9);  // nine seconds of records are not there yet: only the ratio counts
    // With the queue limit at 1,000,000 bytes, the 500,000 of the frame at 2 s are exactly the 50%
    // that the ratio asks for.
    situation.resendQueueSize = 1'000'000;
    EXPECT_EQ(run(2000, 1000), 0);
    EXPECT_EQ(frame(500'000), AV_ER_KUVE_CLEAN_BUFFER);  // the close at 2 s, half the queue used
    EXPECT_EQ(level(), 4);
    EXPECT_EQ(frame(1000), AV_ER_KUVE_CLEAN_BUFFER);  // no step within the second: the stored state

    ASSERT_EQ(_avResetKUVELevel(config, 4, tick), 0);  // the buffer reset
    EXPECT_EQ(frame(1000), 4);
    EXPECT_EQ(_avResetKUVELevel(config, 5, tick), AV_ER_INVALID_ARG);
}

TEST_F(Server, ANarrowedLinkLowersTheQualityAtOnceAndAWideOneRaisesItOnlyAfterTheKeepTime) {
    enable(AV_KUVE_LEVEL_QUALITY_NORMAL);
    run(1000, 0);
    run(1000, 100'000);            // recorded at the close at 1 s
    // The queue grew from 100,000 to 160,000 bytes while a second brings 100,000, which is 60% and
    // over the decrease ratio of 50%. A higher number means a lower quality.
    EXPECT_EQ(frame(160'000), 3);  // at 2 s: it grew by 60% of a second's bytes
    run(6000, 160'000);            // no more growth
    // The level changed at 2 s, and the keep time of 5 s holds it until 7 s. That is why the
    // closes from 3 to 6 s still answer 3 although the growth had stopped.
    EXPECT_THAT(closes, ElementsAre(Pair(1000, 2), Pair(2000, 3), Pair(3000, 3), Pair(4000, 3), Pair(5000, 3),
                                    Pair(6000, 3), Pair(7000, 2), Pair(8000, 2)));

    // Without growth the next raise waits for the increase condition, counted from the last change.
    run(3000, 160'000);
    EXPECT_THAT(closes.back(), Pair(11'000, 2));
    run(1000, 160'000);
    EXPECT_THAT(closes.back(), Pair(12'000, 1));
}

TEST_F(Server, AQueueAboveTheLastSecondsBytesAsksForACleanBuffer) {
    enable(AV_KUVE_LEVEL_QUALITY_HIGH);
    run(4000, 100'000);
    // The frames brought 100,000 bytes a second, so 300,000 in the 3 s of the condition, and
    // 450,000 is above that. Against the queue limit of 10,000,000 it is under 5%, so the ratio
    // plays no part.
    EXPECT_EQ(frame(450'000), AV_ER_KUVE_CLEAN_BUFFER);  // more than the 3 s of the condition brought
    EXPECT_EQ(level(), 4);
    EXPECT_EQ(run(1000, 450'000), 4);  // the next step clears the demand
}

TEST_F(Server, NoStepWhileAForcedSendRuns) {
    enable(AV_KUVE_LEVEL_QUALITY_HIGH);
    situation.forceSendRunning = true;
    situation.resendQueueSize = 1'000'000;
    // The queue is 90% full, which would ask for a clean buffer at the first close, but the closes
    // under a forced send take no step. The first close after it asks at once.
    EXPECT_EQ(run(3000, 900'000), 0);
    situation.forceSendRunning = false;
    EXPECT_EQ(run(1000, 900'000), AV_ER_KUVE_CLEAN_BUFFER);
}

TEST(Statistics, EventsAddToTheirFields) {
    StatisticRings rings;
    const CaluSituation situation{0, 0, true, false, true};
    const uint32_t tick = kStart;
    // All events share one tick, so no second closes and everything lands in record 0. Each event
    // is given the value 3, and the sums below count how many fields took it without fixing which
    // event feeds which field.
    for (uint32_t event = 0; event <= 31; ++event) caluStatistics(rings, nullptr, situation, event, 3, tick);
    const StatisticalData& sending = rings.m_statisticalDataSlot.m_Data[0];
    EXPECT_EQ(sending.uVDataByte + sending.uVSendByte + sending.uVDropByte + sending.uVResendByte, 12U);
    EXPECT_EQ(sending.uADataByte + sending.uASendByte + sending.uADropByte + sending.uAResendByte, 12U);
    // The frame counters go up by one for each frame, not by the value 3, so audio and video
    // together give 2.
    EXPECT_EQ(sending.usVFPS + sending.usAFPS, 2);
    EXPECT_EQ(sending.uVResendReqCnt + sending.usVCompleteFPS + sending.usACompleteFPS, 9U);
    EXPECT_EQ(sending.uVBufUsageByte, 0U);
    const StatisticalClientData& client = rings.m_statisticalClientDataSlot.m_Data[0];
    EXPECT_EQ(client.uVRecvByte + client.uVUserByte + client.uVDropByte + client.uVResendByte +
                  client.uVResendReqCnt + client.uARecvByte + client.uAUserByte + client.uADropCnt +
                  client.uAResendByte + client.uAResendReqCnt + client.uVRepeateByte,
              33U);
    EXPECT_EQ(client.usVFPS + client.usAFPS, 2);

    for (const uint32_t ms : {40, 20, 90}) {
        caluStatistics(rings, nullptr, situation, STATISTICAL_DATA_TYPE_SERVER_RESPONSETIME, ms, tick);
    }
    EXPECT_EQ(sending.usResponeMin, 3);  // the first one counted above
    EXPECT_EQ(sending.usResponeMax, 90);
}

TEST(Statistics, TheSendingRingClosesASecondAndWrapsAfterTen) {
    StatisticRings rings;
    const StatisticalDataSlot& ring = rings.m_statisticalDataSlot;
    uint32_t tick = kStart;
    // The first call only sets the ring up and starts a record, so it reports no closed second.
    EXPECT_FALSE(_avCaluDoStatistics(rings, tick, 0));
    EXPECT_EQ(ring.usCount, 10);
    EXPECT_EQ(ring.uVersion, 3U);
    EXPECT_EQ(ring.uDataSize, 60U);
    EXPECT_FALSE(_avCaluDoStatistics(rings, tick + 999, 0));
    // Fifteen closes after the first record make sixteen. Number sixteen has index 15, and 15 % 10
    // = 5.
    for (uint32_t second = 1; second <= 15; ++second) {
        tick += 1000;
        EXPECT_TRUE(_avCaluDoStatistics(rings, tick, second));
    }
    EXPECT_EQ(ring.usIndex, 5);  // the sixteenth record
    EXPECT_EQ(ring.m_Data[5].uTimeStamp, tick);
    EXPECT_EQ(ring.m_Data[4].uLastTimeStamp, tick);
    // The buffer use given at a close belongs to the record being closed, not to the one that
    // begins.
    EXPECT_EQ(ring.m_Data[4].uVBufUsageByte, 15U);

    StatisticalData found{};
    // Record 3 began 2000 ms before the tick and was closed 1000 ms before it, by the fourteenth
    // call, so the time 1500 ms back falls within it.
    EXPECT_EQ(_avGetCaluSlotByTime(rings, tick - 1500, &found), 3);
    EXPECT_EQ(found.uVBufUsageByte, 14U);
    EXPECT_EQ(_avGetCaluSlotByTime(rings, tick + 1, &found), -1);
    EXPECT_EQ(_avGetCaluSlotByTime(rings, tick - 10'500, &found), -1);  // overwritten
}

TEST(Statistics, TheDataRateCountsTheSecondsWhollyWithinItsSpan) {
    StatisticRings rings;
    const CaluSituation situation{0, 0, true, false, true};
    for (uint32_t second = 0; second <= 3; ++second) {
        const uint32_t tick = kStart + second * 1000;
        caluStatistics(rings, nullptr, situation, STATISTICAL_DATA_TYPE_SERVER_VDATABYTE, 100, tick);
        caluStatistics(rings, nullptr, situation, STATISTICAL_DATA_TYPE_SERVER_ADATABYTE, 1, tick);
    }
    const uint32_t now = kStart + 3000;  // three seconds closed, the fourth just begun
    EXPECT_EQ(_avGetCaluBitrateByTime(rings, now - 4000, now, 4, false), 400U);
    EXPECT_EQ(_avGetCaluBitrateByTime(rings, now - 4000, now, 4, true), 404U);
    EXPECT_EQ(_avGetCaluBitrateByTime(rings, now - 4000, now, 5, false), 0U);    // fewer records than asked
    // The span starts at 500 ms, after the record of the first second began, so three records of
    // 100 count. The number asked for is a minimum: two were asked and three are summed.
    EXPECT_EQ(_avGetCaluBitrateByTime(rings, now - 2500, now, 2, false), 300U);  // the oldest lies outside
}

TEST(Statistics, TheClientRingMovesOnlyWithReliableResend) {
    StatisticRings rings;
    _avCaluClientDoStatistics(rings, kStart, false);
    EXPECT_EQ(rings.m_statisticalClientDataSlot.usCount, 0);
    _avCaluClientDoStatistics(rings, kStart, true);
    // Exactly 1000 ms is not enough for the client ring, which moves at 1001, whereas the sending
    // ring closes at 1000. The client ring also leaves the end time of the closed record at 0.
    _avCaluClientDoStatistics(rings, kStart + 1000, true);
    EXPECT_EQ(rings.m_statisticalClientDataSlot.usIndex, 0);
    _avCaluClientDoStatistics(rings, kStart + 1001, true);
    EXPECT_EQ(rings.m_statisticalClientDataSlot.usIndex, 1);
    EXPECT_EQ(rings.m_statisticalClientDataSlot.m_Data[0].uLastTimeStamp, 0U);
}

// Builds a ring as a peer sends it: a head of 12 bytes with count, index, version and record size,
// then the records. `records` is apart from `count` so that a message can state more than it
// holds. The first byte of each record is its number from 1, which is read back as the time stamp.
std::vector<uint8_t> wireRing(uint16_t count, uint16_t index, uint32_t version, uint32_t recordSize,
                              size_t records) {
    std::vector<uint8_t> message(12 + records * recordSize);
    std::memcpy(message.data(), &count, 2);
    std::memcpy(message.data() + 2, &index, 2);
    std::memcpy(message.data() + 4, &version, 4);
    std::memcpy(message.data() + 8, &recordSize, 4);
    for (size_t i = 0; i < records; ++i) message[12 + i * recordSize] = static_cast<uint8_t>(i + 1);
    return message;
}

TEST(Statistics, APeersRingIsTakenOnlyWhenItHoldsWhatItStates) {
    StatisticalDataSlot ring{};
    StatisticalClientDataSlot clientRing{};
    const auto take = [&](const std::vector<uint8_t>& message) { return takeSendingRing(ring, message); };

    ASSERT_TRUE(take(wireRing(10, 9, 3, 60, 10)));
    EXPECT_EQ(ring.m_Data[9].uTimeStamp, 10U);
    // Records of 48 bytes are shorter than the ring's own 60, so they are copied one at a time.
    // The old contents go first: record 3, which held 4 from the message before, reads 0
    // afterwards.
    ASSERT_TRUE(take(wireRing(3, 2, 1, 48, 3)));  // an older version, record by record
    EXPECT_EQ(ring.usCount, 3);
    EXPECT_EQ(ring.m_Data[2].uTimeStamp, 3U);
    EXPECT_EQ(ring.m_Data[3].uTimeStamp, 0U);
    ASSERT_TRUE(take(wireRing(12, 0, 2, 80, 12)));  // held to ten records of its own size
    EXPECT_EQ(ring.usCount, 10);
    EXPECT_EQ(ring.uDataSize, 60U);

    // A value that none of the messages below carries, so that a refused message which still wrote
    // to the ring would be noticed.
    ring.usIndex = 7;
    // In order: an index equal to the count, a record size that does not fit version 3, nine
    // records where ten are stated, three where four are stated, a record size of 0, and an index
    // beyond the count.
    for (const auto& bad :
         {wireRing(10, 10, 3, 60, 10), wireRing(10, 0, 3, 64, 10), wireRing(10, 0, 3, 60, 9),
          wireRing(4, 0, 1, 48, 3), wireRing(4, 0, 1, 0, 0), wireRing(4, 11, 1, 48, 4)}) {
        EXPECT_FALSE(take(bad));
        EXPECT_EQ(ring.usIndex, 7);
    }
    EXPECT_FALSE(take({1, 2, 3}));
    // Client records are 64 bytes long where sending records are 60, so under version 3 each ring
    // refuses the other's size.
    EXPECT_TRUE(takeClientRing(clientRing, wireRing(10, 1, 3, 64, 10)));
    EXPECT_FALSE(takeClientRing(clientRing, wireRing(10, 1, 3, 60, 10)));
}

TEST(Statistics, ACorruptIndexIsHeldWithinTheRing) {
    StatisticRings rings;
    rings.m_statisticalDataSlot.usCount = 10;
    // An index of 0xFFFF lies far outside the ten records. It has to be brought back to 0 before
    // it is used, or the event would be written beyond the array.
    rings.m_statisticalDataSlot.usIndex = 0xFFFF;
    caluStatistics(rings, nullptr, {}, STATISTICAL_DATA_TYPE_SERVER_VSENDBYTE, 5, kStart);
    EXPECT_EQ(rings.m_statisticalDataSlot.usIndex, 0);
    EXPECT_EQ(rings.m_statisticalDataSlot.m_Data[0].uVSendByte, 5U);
}

}  // namespace
