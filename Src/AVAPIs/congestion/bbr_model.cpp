// The model of BBR: how each acknowledgement moves the estimates of the path and the mode, and the
// window and pacing rate that follow from them. Runs under the instance's lock, on the receive thread
// (acknowledgements) or the thread that resets the instance.
//
// The path is two numbers: the bottleneck's rate, the largest delivery rate seen over the last ten
// round trips, and its propagation delay, the smallest round trip seen over the last ten seconds. Their
// product, the bandwidth-delay product (BDP), is what the path holds without a queue. The window is a
// gain times the BDP, and the modes choose the gains:
//   STARTUP   doubles the sending every round trip (gain 2.89) until three rounds in a row fail to raise
//             the rate by a quarter: the pipe is full;
//   DRAIN     sends below the rate (0.34) until the queue that STARTUP built is gone (one BDP in flight);
//   PROBE_BW  keeps a window of two BDP and cycles its pacing gain through eight phases, one above 1 to
//             look for more rate and one below to drain what that queued, starting at a random phase;
//   PROBE_RTT when the minimum round trip is ten seconds old, shrinks to the least window for 100 ms and a
//             round, so that the queue empties and the true delay can be seen again.
// A policer that drops everything above a fixed rate is followed apart (bbr_long_term.cpp).
//
// Here the pacing rate is reported but does not time the sends: the window alone limits them (through the
// pacing sender's quota), so the pacing gains of DRAIN and of the probing phases change the rate shown,
// not what leaves. DRAIN ends once the acknowledgements show one BDP in flight.
#include "congestion/bbr_model.h"

#include <algorithm>

#include "qova_platform.h"

const uint32_t BBR_BW_RTTS = 10;
const uint32_t BBR_MIN_RTT_WIN_SEC = 10;
const uint32_t BBR_PROBE_RTT_MODE_MS = 100;
const uint32_t BBR_HIGH_GAIN = 739;
const uint32_t BBR_DRAIN_GAIN = 88;
const uint32_t BBR_CWND_GAIN = 512;
const uint32_t BBR_PACING_GAIN[8] = {320, 192, 256, 256, 256, 256, 256, 256};
const uint32_t BBR_CWND_MIN_TARGET = 10;
const uint32_t BBR_FULL_BW_THRESH = 320;
const uint32_t BBR_FULL_BW_COUNT = 3;
const uint32_t BBR_LT_INTVL_MIN_RTTS = 4;
const uint32_t BBR_LT_LOSS_THRESH = 50;
const uint32_t BBR_LT_BW_RATIO = 32;
const uint32_t BBR_LT_BW_DIFF = 500;
const uint32_t BBR_LT_BW_MAX_RTTS = 48;
const uint32_t bbr_min_tso_rate = 1200000;
const uint32_t bbr_cycle_rand = 7;

namespace pelx::bbr {

namespace {

constexpr uint64_t kMinRttLifetime = uint64_t{BBR_MIN_RTT_WIN_SEC} * kMicrosPerSecond;
constexpr uint64_t kProbeRttTime = uint64_t{BBR_PROBE_RTT_MODE_MS} * 1000;
constexpr uint32_t kCycleLength = 8;
constexpr uint32_t kIntervalOfEqualStamps = 500;  // µs, for a sample acknowledged as it was sent
constexpr uint32_t kNearMinRttPercent = 110;
constexpr uint32_t kNearMinRttSlack = 50000;  // µs

/// Whether `number` comes at or after `reference` in packet-number order.
bool atOrAfter(uint32_t number, uint16_t reference) {
    const auto ahead = static_cast<uint16_t>(number - reference);
    return ahead < 0x8000 || (ahead == 0x8000 && static_cast<uint16_t>(number) > reference);
}

const SampleInfo& sample(const BBR& bbr) {
    return bbr.m_lastAckInfo;
}

bool FullBwReached(const BBR& bbr) {
    return bbr.m_fullBwCount >= BBR_FULL_BW_COUNT;
}

void setGains(BBR& bbr, BBRMode mode, uint32_t pacingGain, uint32_t cwndGain) {
    bbr.m_mode = mode;
    bbr.m_pacingGain = pacingGain;
    bbr.m_cwndGain = cwndGain;
}

// --- PROBE_BW's cycle

void AdvanceCyclePhase(BBR& bbr) {
    bbr.m_cycleIdx = (bbr.m_cycleIdx + 1) % kCycleLength;
    bbr.m_cycleStamp = sample(bbr).deliveredStamp;
    bbr.m_pacingGain = BBR_PACING_GAIN[bbr.m_cycleIdx];
}

/// A phase lasts a minimum round trip at least. The probing phase goes on until the window's worth is
/// in flight (or losses stop it); the draining phase ends early once no more than one BDP is.
bool IsNextCyclePhase(const BBR& bbr) {
    const uint64_t deliveredStamp = sample(bbr).deliveredStamp;
    const uint64_t phaseLength = deliveredStamp > bbr.m_cycleStamp ? deliveredStamp - bbr.m_cycleStamp : 0;
    const bool full = bbr.m_minRTT < phaseLength;
    if (bbr.m_pacingGain == kUnit) return full;
    if (bbr.m_pacingGain > kUnit) return full && inFlight(bbr) >= TargetCwnd(bbr, maxBw(bbr), bbr.m_cwndGain);
    return full || inFlight(bbr) <= TargetCwnd(bbr, maxBw(bbr), kUnit);
}

void UpdateCyclePhase(BBR& bbr) {
    if (bbr.m_mode == BBR_PROBE_BW && !bbr.m_ltUseBw && IsNextCyclePhase(bbr)) AdvanceCyclePhase(bbr);
}

}  // namespace

void ResetProbeBwMode(BBR& bbr) {
    setGains(bbr, BBR_PROBE_BW, kUnit, BBR_CWND_GAIN);
    bbr.m_cycleIdx = static_cast<uint32_t>(qova_platform_rand()) % kCycleLength;
    AdvanceCyclePhase(bbr);
}

namespace {

void ResetStartupMode(BBR& bbr) {
    setGains(bbr, BBR_STARTUP, BBR_HIGH_GAIN, BBR_HIGH_GAIN);
}

// --- The model's steps, in their order

void UpdateBw(BBR& bbr, uint64_t now) {
    if (bbr.m_delivered == 0) return;
    bbr.m_roundStart = false;
    if (atOrAfter(sample(bbr).seq, bbr.m_currentRoundTripEnd)) {
        ++bbr.m_rttCount;
        bbr.m_currentRoundTripEnd = static_cast<uint16_t>(bbr.m_lastSendInfo.seq);
        bbr.m_roundStart = true;
    }
    LtBwSampling(bbr);

    // The bytes delivered while the sample's packet was in flight, over the time it was.
    uint32_t interval = static_cast<uint32_t>(now - sample(bbr).sendStamp);
    if (interval == 0) interval = kIntervalOfEqualStamps;
    const uint64_t bw = ((bbr.m_delivered - sample(bbr).delivered) << kBwUnitBits) / interval;
    bbr.m_lastBw = static_cast<uint32_t>(bw);
    if (bw <= kU32Max && (bw > maxBw(bbr) || !sample(bbr).appLimited)) {
        minmax_running_max(&bbr.m_btlBwMaxFilter, BBR_BW_RTTS, bbr.m_rttCount, static_cast<uint32_t>(bw));
    }
}

void CheckFullBwReached(BBR& bbr) {
    if (FullBwReached(bbr) || sample(bbr).delivered < bbr.m_appLimitedUntil || !bbr.m_roundStart) return;
    const uint64_t threshold = (uint64_t{bbr.m_fullBw} * BBR_FULL_BW_THRESH) >> kScaleBits;
    if (threshold > kU32Max) return;
    if (maxBw(bbr) >= threshold) {
        bbr.m_fullBw = maxBw(bbr);
        bbr.m_fullBwCount = 0;
    } else if (bbr.m_mode != BBR_PROBE_RTT) {
        ++bbr.m_fullBwCount;
    }
}

void CheckDrain(BBR& bbr) {
    if (bbr.m_mode == BBR_STARTUP && FullBwReached(bbr))
        setGains(bbr, BBR_DRAIN, BBR_DRAIN_GAIN, BBR_HIGH_GAIN);
    if (bbr.m_mode == BBR_DRAIN && inFlight(bbr) <= TargetCwnd(bbr, maxBw(bbr), kUnit)) ResetProbeBwMode(bbr);
}

void SaveCwnd(BBR& bbr) {
    bbr.m_priorCwnd = std::max(bbr.m_priorCwnd, bbr.m_lastCwnd);
}

/// Out of PROBE_RTT: the minimum is fresh again, and the window it had comes back.
void ResetMode(BBR& bbr, uint64_t now) {
    bbr.m_minRTTStamp = now;
    bbr.m_restoreCwnd = true;
    if (FullBwReached(bbr)) {
        ResetProbeBwMode(bbr);
    } else {
        ResetStartupMode(bbr);
    }
}

/// A sample whose packet was resent times nothing: it neither lowers nor refreshes the minimum.
void UpdateMinRtt(BBR& bbr, uint64_t now) {
    const SampleInfo& acked = sample(bbr);
    const bool timed = acked.sendStamp != 0;
    const uint32_t rtt = timed ? static_cast<uint32_t>(now - acked.sendStamp) : 0;
    bbr.m_lastRtt = rtt;
    bool expired = bbr.m_minRTTStamp + kMinRttLifetime < now;
    if (rtt != 0 && (rtt <= bbr.m_minRTT || expired)) {
        // A round trip close to the old minimum shows that the path has not changed, so PROBE_RTT can
        // wait; one well above it may be a queue of our own, which only PROBE_RTT tells apart.
        const uint64_t minRtt = bbr.m_minRTT;
        if (uint64_t{rtt} * 100 <= minRtt * kNearMinRttPercent || rtt <= minRtt + kNearMinRttSlack) {
            expired = false;
        }
        bbr.m_minRTT = rtt;
        bbr.m_minRTTStamp = now;
    }

    if (expired && !bbr.m_idleStart && bbr.m_mode != BBR_PROBE_RTT) {
        setGains(bbr, BBR_PROBE_RTT, kUnit, kUnit);
        SaveCwnd(bbr);
        bbr.m_probeRTTDoneStamp = 0;
    }

    if (bbr.m_mode == BBR_PROBE_RTT) {
        if (!timed) {
            ResetMode(bbr, now);
        } else if (bbr.m_probeRTTDoneStamp == 0 && inFlight(bbr) <= leastCwnd(bbr)) {
            bbr.m_probeRTTDoneStamp = now + kProbeRttTime;
            bbr.m_probeRTTRoundDone = false;
        } else if (bbr.m_probeRTTDoneStamp != 0) {
            if (bbr.m_roundStart) bbr.m_probeRTTRoundDone = true;
            if (bbr.m_probeRTTRoundDone && bbr.m_probeRTTDoneStamp < now) ResetMode(bbr, now);
        }
    }
    bbr.m_idleStart = false;
}

}  // namespace

uint64_t RateBytesPerSec(uint64_t bw, uint32_t gain) {
    return (((bw * gain) >> kScaleBits) * kMicrosPerSecond) >> kBwUnitBits;
}

uint32_t TargetCwnd(const BBR& bbr, uint32_t bw, uint32_t gain) {
    if (bbr.m_minRTT == 0) return 0;
    // Rate, delay and gain together need more than 64 bits in the worst case.
    const unsigned __int128 w = (static_cast<unsigned __int128>(bw) * bbr.m_minRTT * gain) >> kScaleBits;
    const unsigned __int128 bytes = ((w + (uint64_t{1} << kBwUnitBits) - 1) >> kBwUnitBits) + 1;
    return static_cast<uint32_t>(std::min<unsigned __int128>(bytes, kU32Max)) & ~uint32_t{1};
}

void SetPacingRate(BBR& bbr) {
    const uint32_t rate =
        std::max(saturate(RateBytesPerSec(bandwidth(bbr), bbr.m_pacingGain)), leastCwnd(bbr));
    if (bbr.m_mode != BBR_STARTUP || rate > bbr.m_lastPacingRate) bbr.m_lastPacingRate = rate;
}

/// Before the pipe is full the window grows by what each acknowledgement delivers, up to its target;
/// afterwards it follows the target directly, growing no faster than the acknowledgements.
void SetCwnd(BBR& bbr) {
    const uint32_t acked = sample(bbr).size;
    uint32_t cwnd = bbr.m_lastCwnd;
    if (bbr.m_restoreCwnd) {
        cwnd = std::max(cwnd, bbr.m_priorCwnd);
        bbr.m_restoreCwnd = false;
    }
    const uint32_t target = TargetCwnd(bbr, bandwidth(bbr), bbr.m_cwndGain);
    const uint32_t grown = saturate(uint64_t{cwnd} + acked);
    if (FullBwReached(bbr)) {
        cwnd = std::min(grown, target);
    } else if (cwnd < target || bbr.m_delivered < leastCwnd(bbr)) {
        cwnd = grown;
    }
    cwnd = std::max(cwnd, leastCwnd(bbr));
    if (bbr.m_mode == BBR_PROBE_RTT) cwnd = leastCwnd(bbr);
    bbr.m_lastCwnd = cwnd;
}

void UpdateModel(BBR& bbr, uint64_t now) {
    UpdateBw(bbr, now);
    UpdateCyclePhase(bbr);
    CheckFullBwReached(bbr);
    CheckDrain(bbr);
    UpdateMinRtt(bbr, now);
    SetPacingRate(bbr);
    SetCwnd(bbr);
}

}  // namespace pelx::bbr
