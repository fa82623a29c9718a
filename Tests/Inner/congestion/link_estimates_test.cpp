#include "congestion/link_estimates.h"

#include <gtest/gtest.h>

#include "packet/datagram.h"

namespace {

using pelx::av::answerStatistic;
using pelx::av::LinkEstimates;
using pelx::av::StatisticCounts;
using pelx::av::takeStatisticAnswer;

TEST(StatisticAnswer, LossRepeatsAndDropsSincePreviousStatistic) {
    struct Case {
        uint16_t lastSerial;
        uint16_t serial;
        uint32_t received;
        uint32_t repeats;
        uint32_t drops;
        uint16_t sent;
        uint16_t lost;
        uint16_t repeatRate;
        uint16_t dropRate;
    };
    constexpr Case kCases[] = {
        {1000, 1100, 90, 3, 2, 100, 10, 3, 2},
        {1000, 1100, 120, 0, 0, 100, 0, 0, 0},  // duplicates made more arrive than were sent
        {65500, 36, 72, 0, 0, 72, 0, 0, 0},     // across the serial wrap
        {65500, 36, 54, 0, 0, 72, 25, 0, 0},
        {7, 7, 3, 5, 5, 0, 0, 0, 0},   // nothing sent: no division
        {0, 3, 1, 0, 0, 3, 67, 0, 0},  // 100 - 100 / 3, truncated
    };
    for (const Case& c : kCases) {
        StatisticCounts counts{.m_cLastSerialNo = c.lastSerial,
                               .m_cRecvCount = c.received,
                               .m_cRecvRepeat = c.repeats,
                               .m_cRecvDrop = c.drops};
        const AVStatisticACK answer = answerStatistic(counts, c.serial, AVStatistic{.nTimestamp = 4321});
        EXPECT_EQ(answer.nTimestamp, 4321);
        EXPECT_EQ(answer.nSerialDiff, c.sent) << c.lastSerial << " to " << c.serial;
        EXPECT_EQ(answer.nRecvCount, c.received);
        EXPECT_EQ(answer.nLostRate, c.lost) << c.received << " of " << c.sent;
        EXPECT_EQ(answer.nRepeatRate, c.repeatRate);
        EXPECT_EQ(answer.nDropRate, c.dropRate);
        // The next period starts from this statistic.
        EXPECT_EQ(counts.m_cLastSerialNo, c.serial);
        EXPECT_EQ(counts.m_cCurRecvLostRate, c.lost);
        EXPECT_EQ(counts.m_cRecvCount + counts.m_cRecvRepeat + counts.m_cRecvDrop, 0U);
    }
}

TEST(StatisticAnswer, QueuedAsTheDatagramTheSendThreadWrites) {
    packet_fifo_t* answers = qova_packet_FifoNew(PACKET_LIST_TREE);
    StatisticCounts counts{.m_cLastSerialNo = 10, .m_cRecvCount = 45};
    ASSERT_TRUE(pelx::av::queueStatisticAnswer(answers, counts, 60, AVStatistic{.nTimestamp = 777}));
    packet_t* entry = qova_packet_FifoGet(answers);
    ASSERT_NE(entry, nullptr);
    pelx::av::Datagram datagram;
    ASSERT_TRUE(pelx::av::readDatagram(pelx::Bytes(entry->p_buffer, entry->i_buffer), datagram));
    EXPECT_EQ(entry->i_buffer, 20U);
    EXPECT_EQ(datagram.form, pelx::av::DatagramForm::statisticAnswer);
    EXPECT_EQ(datagram.head.version, pelx::av::kPacketVersion);
    EXPECT_EQ(datagram.head.flags | datagram.head.nSerialNo, 0);
    EXPECT_EQ(datagram.statisticAnswer.nTimestamp, 777);
    EXPECT_EQ(datagram.statisticAnswer.nLostRate, 10);
    qova_packet_Release(entry);
    qova_packet_FifoRelease(answers);
}

/// One answer taken after another, each a sample of the round trip and a reported loss.
struct Step {
    uint16_t sampleMs;
    uint16_t lostRate;
    uint16_t respondTimeMs;
    uint16_t rto;
    int16_t lossRate;
};

void takeInTurn(std::initializer_list<Step> steps, int16_t lossRateBefore = 0) {
    LinkEstimates estimates;
    estimates.m_sPacketLostRate = lossRateBefore;
    estimates.m_ack_delayed = 1;
    uint32_t now = 50000;
    for (const Step& step : steps) {
        now += 1000;
        const auto stamp = static_cast<uint16_t>(now - step.sampleMs);
        takeStatisticAnswer(estimates, AVStatisticACK{.nTimestamp = stamp, .nLostRate = step.lostRate}, now);
        EXPECT_EQ(estimates.respondTimeMs, step.respondTimeMs) << "sample " << step.sampleMs;
        EXPECT_EQ(estimates.m_sRTO, step.rto) << "sample " << step.sampleMs;
        EXPECT_EQ(estimates.m_sPacketLostRate, step.lossRate) << "reported " << step.lostRate;
        EXPECT_EQ(estimates.m_sRecvStatisticAckTime, now);
        EXPECT_EQ(estimates.m_ack_delayed.load(), 0U);
    }
}

TEST(LinkEstimates, RespondTimeAndTimeoutFollowTheSamples) {
    // The first sample is taken whole; the timeout stays at its floor until the round trip needs more.
    takeInTurn({{150, 0, 150, 200, 0}, {300, 0, 297, 212, 0}});
    takeInTurn({{5, 0, 20, 200, 0}});
    // Sample times ride on 16 bits of the tick.
    takeInTurn({{60000, 0, 60000, 6182, 0}, {60000, 0, 60020, 11567, 0}});
}

TEST(LinkEstimates, TimeoutStopsAtItsCeiling) {
    LinkEstimates estimates;
    uint32_t now = 1;
    for (int i = 0; i < 40; ++i) {
        now += 1000;
        takeStatisticAnswer(estimates, AVStatisticACK{.nTimestamp = static_cast<uint16_t>(now - 65000)}, now);
        ASSERT_LE(estimates.m_sRTO, pelx::av::kMostRtoMs);
    }
    EXPECT_EQ(estimates.m_sRTO, pelx::av::kMostRtoMs);
    EXPECT_EQ(estimates.respondTimeMs, 65023);
}

TEST(LinkEstimates, LossRateLeansOnTheNewReport) {
    takeInTurn({{100, 20, 100, 200, 16}}, 10);
    // 26 * 6 + 11 * 4 = 200, then 20 * 4 + 5 * 6 = 110, and a report of none clears it.
    takeInTurn({{100, 26, 100, 200, 20}, {100, 5, 120, 200, 11}, {100, 0, 123, 200, 0}}, 11);
    // 13 * 6 + 5 * 4 = 98 rounds up to 10; 5 * 6 = 30 is 3.
    takeInTurn({{100, 13, 100, 200, 10}}, 5);
    takeInTurn({{100, 5, 100, 200, 3}});
    // A report past 100 percent is no percentage: it counts as all lost.
    takeInTurn({{100, 65535, 100, 200, 100}}, 100);
}

}  // namespace
