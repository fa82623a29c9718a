// BBR and the pacing sender against a simulated bottleneck, in virtual time: the sender's 10 ms rounds,
// a link that serves packets at its rate after a queue, and a receiver that acknowledges each burst
// with the cumulative number of its previous acknowledgement, as the packet protocol does.
#include <gtest/gtest.h>

#include <algorithm>
#include <deque>
#include <vector>

#include "congestion/bbr.h"
#include "congestion/pacing_sender.h"

namespace {

constexpr uint64_t kEpoch = 1'767'000'000'000'000;  // µs of the time of day
constexpr uint64_t kRound = 10000;                  // the sender thread's cycle
constexpr uint32_t kPacket = 1080;                  // the largest datagram of the protocol
constexpr uint64_t kOneWay = 20000;                 // 40 ms round trip
constexpr uint16_t kFirstSeq = 65000;               // so that the numbers wrap early
constexpr double kMicros = 1e6;

double bytesPerSecond(uint32_t bw) {
    return bw * kMicros / (1 << 20);
}

/// What one sender round saw and did.
struct Round {
    uint64_t at;
    uint32_t sent, cwnd, inFlight, rtt;
    double bw;
    BBRMode mode;
};

class Bottleneck : public testing::Test {
protected:
    Bottleneck() {
        InitBBR(&bbr_);
        InitPacingSender(&sender_);
        SetSendInferface(&sender_, send, this);
    }
    ~Bottleneck() override { DeinitBBR(&bbr_); }

    /// Runs for `seconds` at a bottleneck of `rate` bytes per second.
    void run(double seconds, double rate) {
        rate_ = rate;
        const uint64_t until = now_ + static_cast<uint64_t>(seconds * kMicros);
        while (now_ < until) {
            uint64_t next = nextRound_;
            if (!toReceiver_.empty()) next = std::min(next, toReceiver_.front().at);
            if (!toSender_.empty()) next = std::min(next, toSender_.front().at);
            now_ = next;
            while (!toReceiver_.empty() && toReceiver_.front().at <= now_) receive();
            while (!toSender_.empty() && toSender_.front().at <= now_) {
                const Ack ack = toSender_.front();
                toSender_.pop_front();
                OnACK(&bbr_, ack.seq, ack.end, now_, 0, nullptr);
            }
            if (now_ == nextRound_) senderRound();
        }
    }

    /// The rounds of the last `seconds`.
    std::vector<Round> last(double seconds) const {
        const auto from = now_ - static_cast<uint64_t>(seconds * kMicros);
        std::vector<Round> rounds;
        for (const Round& round : rounds_) {
            if (round.at >= from) rounds.push_back(round);
        }
        return rounds;
    }

    double deliveredRate(double seconds) const {
        const auto from = now_ - static_cast<uint64_t>(seconds * kMicros);
        uint64_t bytes = 0;
        for (const auto& [at, size] : arrivals_) {
            if (at >= from) bytes += size;
        }
        return static_cast<double>(bytes) / seconds;
    }

    static uint32_t largestRtt(const std::vector<Round>& rounds) {
        uint32_t rtt = 0;
        for (const Round& round : rounds) rtt = std::max(rtt, round.rtt);
        return rtt;
    }

    BBR bbr_;
    PacingSender sender_;
    uint64_t now_ = kEpoch;
    std::vector<Round> rounds_;

private:
    struct Packet {
        uint64_t at;  // arrival at the receiver
        uint16_t seq;
        bool lastOfBurst;
    };
    struct Ack {
        uint64_t at;
        uint16_t seq, end;
    };

    /// The send engine's part: new packets while the quota lasts, the last one asking for an answer.
    static int32_t send(PacingSender* /*sender*/, uint32_t quota, uint32_t* sent, void* userData) {
        auto& link = *static_cast<Bottleneck*>(userData);
        while (*sent < quota) {
            const uint16_t seq = link.nextSeq_++;
            OnSend(&link.bbr_, seq, kPacket, link.now_);
            link.linkFree_ =
                std::max(link.linkFree_, static_cast<double>(link.now_)) + kPacket * kMicros / link.rate_;
            link.toReceiver_.push_back({static_cast<uint64_t>(link.linkFree_) + kOneWay, seq, false});
            *sent += kPacket;
        }
        if (*sent > 0) link.toReceiver_.back().lastOfBurst = true;
        link.sentThisRound_ = *sent;
        return static_cast<int32_t>(*sent);
    }

    void receive() {
        const Packet packet = toReceiver_.front();
        toReceiver_.pop_front();
        arrivals_.emplace_back(packet.at, kPacket);
        newest_ = packet.seq;
        if (!packet.lastOfBurst) return;
        toSender_.push_back({now_ + kOneWay, lastAcked_, newest_});
        lastAcked_ = newest_;
    }

    void senderRound() {
        const uint32_t cwnd = GetCwnd(&bbr_);
        const uint32_t inFlight = GetInFlight(&bbr_);
        sentThisRound_ = 0;
        if (TrySend(&sender_, cwnd, GetPacingRate(&bbr_), inFlight, GetMss(&bbr_), now_, GetMinRTT(&bbr_)) ||
            GetMode(&bbr_) == BBR_PROBE_RTT) {
            OnAppLimited(&bbr_);
        }
        rounds_.push_back({now_, sentThisRound_, cwnd, inFlight, GetLastRtt(&bbr_),
                           bytesPerSecond(GetBw(&bbr_)), GetMode(&bbr_)});
        nextRound_ += kRound;
    }

    uint32_t sentThisRound_ = 0;
    double rate_ = 0;
    double linkFree_ = 0;
    uint64_t nextRound_ = kEpoch;
    uint16_t nextSeq_ = kFirstSeq;
    uint16_t newest_ = kFirstSeq - 1;
    uint16_t lastAcked_ = kFirstSeq - 1;
    std::deque<Packet> toReceiver_;
    std::deque<Ack> toSender_;
    std::vector<std::pair<uint64_t, uint32_t>> arrivals_;
};

// The window, not a queue limit, is what bounds the queue: the link here has an unbounded buffer.
TEST_F(Bottleneck, TheEstimateFollowsTheBottleneckDownAndUpAndTheWindowBoundsTheQueue) {
    for (const double rate : {12'500'000.0, 3'125'000.0, 12'500'000.0}) {
        SCOPED_TRACE(rate);
        run(15, rate);
        const std::vector<Round> settled = last(2);
        double bw = 0;
        uint32_t cwnd = 0;
        for (const Round& round : settled) {
            bw += round.bw;
            cwnd = std::max(cwnd, round.cwnd);
        }
        bw /= static_cast<double>(settled.size());
        // A sample counts the whole acknowledgement that carries it, so it runs a burst ahead.
        EXPECT_NEAR(bw, rate, rate * 0.15);
        EXPECT_NEAR(deliveredRate(2), rate, rate * 0.05);  // the sender keeps the link busy
        const auto queued = static_cast<uint64_t>(cwnd * kMicros / rate);
        EXPECT_LE(largestRtt(settled), queued + 2 * kOneWay + 2 * kRound);
    }
}

TEST_F(Bottleneck, EachRoundSendsItsShareOfTheRateRatherThanTheWindowAtOnce) {
    constexpr double kRate = 12'500'000.0;
    run(10, kRate);
    const std::vector<Round> settled = last(3);
    double mean = 0;
    uint32_t largest = 0;
    uint32_t cwnd = UINT32_MAX;
    for (const Round& round : settled) {
        mean += round.sent;
        largest = std::max(largest, round.sent);
        cwnd = std::min(cwnd, round.cwnd);
    }
    mean /= static_cast<double>(settled.size());
    EXPECT_NEAR(mean, kRate * kRound / kMicros, kRate * kRound / kMicros * 0.1);
    EXPECT_LE(largest, 2 * mean);
    EXPECT_LT(largest, cwnd / 8);
}

}  // namespace
