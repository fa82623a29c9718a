#include "congestion/bbr_model.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

namespace {

using namespace pelx;

constexpr uint64_t kEpoch = 1'767'000'000'000'000;  // µs: the model runs on the time of day
constexpr uint32_t kLeastCwnd = 10 * kBbrMss;

/// One instance, fed by hand in virtual time.
class Model : public testing::Test {
protected:
    Model() { InitBBR(&bbr_); }
    ~Model() override { DeinitBBR(&bbr_); }

    void send(uint16_t seq, uint32_t size) { OnSend(&bbr_, seq, size, now_); }
    void ack(uint16_t seq, uint16_t end, const std::vector<uint16_t>& lost = {}) {
        OnACK(&bbr_, seq, end, now_, static_cast<uint16_t>(lost.size()), lost.data());
    }
    /// One packet out and its acknowledgement `rtt` later.
    void roundTrip(uint16_t seq, uint32_t size, uint64_t rtt) {
        send(seq, size);
        now_ += rtt;
        ack(seq, seq);
    }

    BBR bbr_;
    uint64_t now_ = kEpoch;
};

TEST_F(Model, StartsWithTheInitialWindowAndAResetWithTheLeastOne) {
    EXPECT_EQ(GetMode(&bbr_), BBR_STARTUP);
    EXPECT_EQ(GetCwnd(&bbr_), 1430000U);
    EXPECT_EQ(GetPacingRate(&bbr_), 143000U);

    roundTrip(0, 100000, 40000);
    send(1, 5000);
    ResetBBR(&bbr_);
    EXPECT_EQ(GetMode(&bbr_), BBR_STARTUP);
    EXPECT_EQ(GetCwnd(&bbr_), 143000U);
    EXPECT_EQ(GetPacingRate(&bbr_), 143000U);
    EXPECT_EQ(GetInFlight(&bbr_), 0U);
    EXPECT_EQ(GetMinRTT(&bbr_), 0U);
}

TEST_F(Model, TargetWindowIsTheGainTimesTheProductRoundedUpToEvenBytes) {
    struct Case {
        uint32_t bw, minRtt, gain, expected;
    };
    for (const Case c : {Case{1 << 20, 100000, 256, 100000}, Case{1 << 20, 100001, 256, 100002},
                         Case{1 << 20, 100000, 512, 200000}, Case{1 << 19, 3, 256, 2},
                         Case{1 << 20, 0, 256, 0}, Case{UINT32_MAX, UINT32_MAX, 739, UINT32_MAX - 1}}) {
        bbr_.m_minRTT = c.minRtt;
        EXPECT_EQ(bbr::TargetCwnd(bbr_, c.bw, c.gain), c.expected)
            << c.bw << " " << c.minRtt << " " << c.gain;
    }
}

TEST_F(Model, AnAcknowledgementTakesTheSamplesThatItCoversButTheMissingOnes) {
    uint32_t sent = 0;
    for (uint16_t seq = 100; seq <= 104; ++seq) send(seq, 1000 + seq);
    for (const uint16_t seq : {101, 103}) sent += 1000 + seq;
    now_ += 30000;
    ack(100, 104, {1, 3});
    EXPECT_EQ(bbr_.m_delivered, 1100U + 1102 + 1104);
    EXPECT_EQ(GetInFlight(&bbr_), sent);
    EXPECT_EQ(bbr_.m_lost, 2U * kBbrLostPacketBytes);
    EXPECT_EQ(bbr_.m_lastAckInfo.seq, 104U);

    // Before every sample held: nothing is delivered, and only the delivery time moves.
    now_ += 5000;
    const uint32_t cwnd = GetCwnd(&bbr_);
    ack(90, 95);
    EXPECT_EQ(bbr_.m_delivered, 1100U + 1102 + 1104);
    EXPECT_EQ(bbr_.m_deliveredStamp, now_);
    EXPECT_EQ(GetInFlight(&bbr_), sent);
    EXPECT_EQ(GetCwnd(&bbr_), cwnd);
}

TEST_F(Model, BelowTheCumulativeNumberOnlyWholeGroupsLeaveAcrossTheWrap) {
    std::vector<uint16_t> numbers;
    for (uint32_t seq = 65530; seq < 65536 + 6; ++seq) numbers.push_back(static_cast<uint16_t>(seq));
    for (const uint16_t seq : numbers) send(seq, 100);
    now_ += 20000;

    // The oldest (65530) leaves with the older group and 3 itself; 0 to 2 wait in 3's group.
    ack(3, 3);
    EXPECT_EQ(bbr_.m_delivered, 700U);
    EXPECT_EQ(SampleRecorder_GetCount(&bbr_.m_sampleRecorder), 5U);
    ack(20, 20);
    EXPECT_EQ(bbr_.m_delivered, 1200U);
    EXPECT_EQ(GetInFlight(&bbr_), 0U);
}

TEST_F(Model, AResentPacketTimesNoRoundTrip) {
    send(10, 1000);
    now_ += 1000;
    send(11, 1000);
    OnReSend(&bbr_, 11, now_);
    now_ += 49000;
    ack(10, 11);
    EXPECT_EQ(bbr_.m_lastAckInfo.seq, 10U);
    EXPECT_EQ(GetLastRtt(&bbr_), 50000U);
    EXPECT_EQ(GetMinRTT(&bbr_), 50000U);
}

TEST_F(Model, ThreeRoundsWithoutAQuarterMoreRateFillThePipeAndDrainWaitsForOneBdp) {
    constexpr uint32_t kSize = 100000;
    constexpr uint64_t kRtt = 40000;
    constexpr uint32_t kBw = (uint64_t{kSize} << 20) / kRtt;  // 2.5 bytes per µs
    for (uint16_t round = 1; round <= 3; ++round) {
        roundTrip(round * 16, kSize, kRtt);
        EXPECT_EQ(GetMode(&bbr_), BBR_STARTUP);
        EXPECT_EQ(bbr_.m_fullBwCount, round - 1U);
    }
    EXPECT_EQ(GetMaxBw(&bbr_), kBw);
    EXPECT_EQ(GetPacingRate(&bbr_), bbr::RateBytesPerSec(kBw, BBR_HIGH_GAIN));

    // Two BDP stay in flight behind the fourth round's packet, so DRAIN holds.
    send(4 * 16 + 1, 2 * kSize);
    roundTrip(4 * 16, kSize, kRtt);
    EXPECT_EQ(GetMode(&bbr_), BBR_DRAIN);
    EXPECT_EQ(bbr_.m_pacingGain, BBR_DRAIN_GAIN);
    EXPECT_EQ(GetPacingRate(&bbr_), bbr::RateBytesPerSec(kBw, BBR_DRAIN_GAIN));

    now_ += kRtt;
    ack(4 * 16 + 1, 4 * 16 + 1);
    EXPECT_EQ(GetMode(&bbr_), BBR_PROBE_BW);
    EXPECT_EQ(bbr_.m_cwndGain, BBR_CWND_GAIN);
    EXPECT_NE(bbr_.m_pacingGain, BBR_DRAIN_GAIN);
    EXPECT_EQ(bbr_.m_pacingGain, BBR_PACING_GAIN[bbr_.m_cycleIdx]);
    // Full: the window is two BDP at the largest rate seen, which the last sample raised.
    EXPECT_GT(GetMaxBw(&bbr_), kBw);
    EXPECT_EQ(GetCwnd(&bbr_), bbr::TargetCwnd(bbr_, GetMaxBw(&bbr_), 2 * 256));
}

TEST_F(Model, ProbeBwCyclesItsGainByTheLengthOfAPhaseAndWhatIsInFlight) {
    for (uint16_t round = 1; round <= 4; ++round) roundTrip(round * 16, 100000, 40000);
    ASSERT_EQ(GetMode(&bbr_), BBR_PROBE_BW);  // one BDP is 100000 bytes, at 40 ms
    bbr_.m_cycleIdx = 7;
    bbr_.m_pacingGain = 256;
    bbr_.m_cycleStamp = now_;

    // A sample measures from the acknowledgement before its packet left.
    roundTrip(100, 1000, 30000);
    EXPECT_EQ(bbr_.m_pacingGain, 256U);  // a phase lasts a minimum round trip
    roundTrip(101, 1000, 30000);
    EXPECT_EQ(bbr_.m_pacingGain, 256U);
    roundTrip(102, 1000, 30000);  // sent 60 ms into the phase
    EXPECT_EQ(bbr_.m_pacingGain, 320U);

    roundTrip(103, 1000, 30000);
    roundTrip(104, 1000, 30000);
    roundTrip(105, 1000, 30000);
    EXPECT_EQ(bbr_.m_pacingGain, 320U);  // long enough, but less than the window's two BDP in flight
    send(120, 250000);
    roundTrip(106, 1000, 10000);
    EXPECT_EQ(bbr_.m_pacingGain, 192U);

    roundTrip(107, 1000, 10000);
    EXPECT_EQ(bbr_.m_pacingGain, 192U);  // still more than one BDP in flight
    now_ += 10000;
    ack(120, 120);
    EXPECT_EQ(bbr_.m_pacingGain, 256U);  // drained early
    EXPECT_EQ(bbr_.m_cycleIdx, 2U);
}

TEST_F(Model, AnExpiredMinimumIsRefreshedByANearSampleOrElseProbed) {
    struct Case {
        uint32_t rtt;
        bool probes;
    };
    for (const Case c : {Case{21000, false}, Case{22000, false}, Case{69000, false}, Case{80000, true}}) {
        ResetBBR(&bbr_);
        roundTrip(0, 5000, 20000);
        now_ += 11'000'000;
        roundTrip(1, 5000, c.rtt);
        EXPECT_EQ(GetMode(&bbr_) == BBR_PROBE_RTT, c.probes) << c.rtt;
        EXPECT_EQ(GetMinRTT(&bbr_), c.rtt);
        if (c.probes) {
            EXPECT_EQ(GetCwnd(&bbr_), kLeastCwnd);
        }
    }
}

TEST_F(Model, ProbeRttEndsAfterItsTimeAndARoundOrAtAnUntimedSample) {
    roundTrip(0, 5000, 20000);
    const uint32_t cwnd = GetCwnd(&bbr_);
    now_ += 11'000'000;
    roundTrip(1, 5000, 80000);
    ASSERT_EQ(GetMode(&bbr_), BBR_PROBE_RTT);

    roundTrip(2, 5000, 50000);  // a round, but the 100 ms are not over
    EXPECT_EQ(GetMode(&bbr_), BBR_PROBE_RTT);
    EXPECT_EQ(GetCwnd(&bbr_), kLeastCwnd);
    roundTrip(3, 5000, 60000);
    EXPECT_EQ(GetMode(&bbr_), BBR_STARTUP);  // the pipe was never full
    EXPECT_GE(GetCwnd(&bbr_), cwnd);
    EXPECT_EQ(bbr_.m_minRTTStamp, now_);

    now_ += 11'000'000;
    roundTrip(4, 5000, 120000);
    ASSERT_EQ(GetMode(&bbr_), BBR_PROBE_RTT);
    send(5, 5000);
    OnReSend(&bbr_, 5, now_);
    now_ += 1000;
    ack(5, 5);
    EXPECT_EQ(GetMode(&bbr_), BBR_STARTUP);
}

TEST_F(Model, SteadyHeavyLossAtOneRateIsTakenForAPolicersRateForFortyEightRounds) {
    // A fifth of each round's bytes reported lost (offsets past the span take nothing away), on a
    // long path: an interval needs four rounds and a second at least.
    uint16_t seq = 0;
    const auto lossyRound = [&] {
        send(seq, 10000);
        now_ += 400000;
        ack(seq, seq, {1, 2});
        ++seq;
    };
    for (int round = 1; round < 8; ++round) lossyRound();
    EXPECT_EQ(GetMode(&bbr_), BBR_PROBE_BW);
    EXPECT_FALSE(bbr_.m_ltUseBw);
    EXPECT_EQ(bbr_.m_ltBw, 26214U);  // the first interval: 30000 bytes in 1.2 s

    lossyRound();  // the second, 40000 bytes in 1.6 s, agrees
    EXPECT_TRUE(bbr_.m_ltUseBw);
    EXPECT_EQ(GetBw(&bbr_), 26214U);
    EXPECT_EQ(bbr_.m_pacingGain, 256U);
    for (int round = 1; round < 48; ++round) lossyRound();
    EXPECT_TRUE(bbr_.m_ltUseBw);
    lossyRound();
    EXPECT_FALSE(bbr_.m_ltUseBw);
    EXPECT_EQ(GetMode(&bbr_), BBR_PROBE_BW);
    EXPECT_EQ(GetBw(&bbr_), GetMaxBw(&bbr_));
}

// The sender thread sends and reads, the receive thread acknowledges, another thread resets: under the
// thread sanitizer this shows that every shared figure is read and written under the instance's lock.
TEST_F(Model, SendsAcknowledgementsAndResetsFromThreeThreadsKeepItWhole) {
    constexpr int kPackets = 20000;
    std::atomic<int> sent{0};
    std::thread sender([&] {
        for (int seq = 0; seq < kPackets; ++seq) {
            OnSend(&bbr_, static_cast<uint16_t>(seq), 1080, kEpoch + seq * 100);
            if (seq % 7 == 0) OnReSend(&bbr_, static_cast<uint16_t>(seq), kEpoch + seq * 100);
            if (GetCwnd(&bbr_) < GetInFlight(&bbr_) || GetMode(&bbr_) == BBR_PROBE_RTT) OnAppLimited(&bbr_);
            sent = seq;
        }
    });
    std::thread receiver([&] {
        for (int acked = 0; acked < kPackets - 1;) {
            const int newest = sent;
            if (newest == acked) {
                std::this_thread::yield();
                continue;
            }
            const uint16_t lost[] = {1};
            OnACK(&bbr_, static_cast<uint16_t>(acked), static_cast<uint16_t>(newest),
                  kEpoch + newest * 100 + 40000, 1, lost);
            acked = newest;
        }
    });
    std::thread cleaner([&] {
        for (int reset = 0; reset < 20; ++reset) {
            ResetBBR(&bbr_);
            BBR_Debug_Info info;
            GetDebugInfo(&bbr_, &info);
            std::this_thread::yield();
        }
    });
    sender.join();
    receiver.join();
    cleaner.join();
    EXPECT_GE(GetCwnd(&bbr_), kLeastCwnd);
    EXPECT_LE(SampleRecorder_GetCount(&bbr_.m_sampleRecorder), static_cast<uint32_t>(kPackets));
}

TEST(WindowedFilter, KeepsTheBestOfItsWindowAndFallsBackAsItAges) {
    struct Step {
        uint32_t t, v, best;
    };
    minmax filter{};
    minmax_reset(&filter, 0, 0);
    for (const Step s : {Step{1, 100, 100}, Step{2, 50, 100}, Step{5, 70, 100}, Step{12, 10, 70},
                         Step{16, 20, 20}, Step{17, 30, 30}, Step{40, 5, 5}}) {
        EXPECT_EQ(minmax_running_max(&filter, 10, s.t, s.v), s.best) << s.t;
    }
    minmax_reset(&filter, 0, 50);
    for (const Step s : {Step{1, 70, 50}, Step{3, 40, 40}, Step{14, 60, 60}}) {
        EXPECT_EQ(minmax_running_min(&filter, 10, s.t, s.v), s.best) << s.t;
    }
}

}  // namespace
