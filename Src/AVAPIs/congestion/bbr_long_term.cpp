// Long-term sampling, a step of BBR's model: the rate of a policer. Runs under the instance's lock, on
// the receive thread.
//
// A policer passes a fixed rate and drops the rest, so a flow above it sees heavy loss while its delivery
// rate stays put, and the bandwidth filter, which keeps maxima, would go on sending into the drops. An
// interval of four to sixteen round trips that lost a fifth or more of what it delivered measures its
// delivery rate; when two such intervals in a row agree within an eighth (or 500 bytes per second), that
// rate is the policer's. It replaces the filter's for 48 round trips, with a pacing gain of 1, and then
// sampling starts afresh in case the policer has gone. Sampling runs from the start, without waiting for a
// first loss, and an interval ends only once it has lasted a second.
#include "congestion/bbr_model.h"

namespace pelx::bbr {

namespace {

constexpr uint64_t kLtMinInterval = kMicrosPerSecond;

void ResetLtBwSamplingInterval(BBR& bbr) {
    bbr.m_ltLastStamp = bbr.m_deliveredStamp;
    bbr.m_ltLastDelivered = bbr.m_delivered;
    bbr.m_ltLastLost = bbr.m_lost;
    bbr.m_ltRTTCnt = 0;
}

void ResetLtBwSampling(BBR& bbr) {
    bbr.m_ltBw = 0;
    bbr.m_ltUseBw = false;
    bbr.m_ltIsSampling = false;
    ResetLtBwSamplingInterval(bbr);
}

/// Two intervals in a row at nearly one rate: that is the policer's, and their mean is used.
void LtBwIntervalDone(BBR& bbr, uint32_t bw) {
    if (bbr.m_ltBw != 0) {
        const uint32_t diff = bw > bbr.m_ltBw ? bw - bbr.m_ltBw : bbr.m_ltBw - bw;
        if (uint64_t{diff} * kUnit <= uint64_t{BBR_LT_BW_RATIO} * bbr.m_ltBw ||
            RateBytesPerSec(diff, kUnit) <= BBR_LT_BW_DIFF) {
            bbr.m_ltBw = static_cast<uint32_t>((uint64_t{bw} + bbr.m_ltBw) >> 1);
            bbr.m_ltUseBw = true;
            bbr.m_pacingGain = kUnit;
            bbr.m_ltRTTCnt = 0;
            return;
        }
    }
    bbr.m_ltBw = bw;
    ResetLtBwSamplingInterval(bbr);
}

}  // namespace

void LtBwSampling(BBR& bbr) {
    if (bbr.m_ltUseBw) {
        if (bbr.m_mode == BBR_PROBE_BW && bbr.m_roundStart && ++bbr.m_ltRTTCnt >= BBR_LT_BW_MAX_RTTS) {
            ResetLtBwSampling(bbr);
            ResetProbeBwMode(bbr);
        }
        return;
    }
    if (!bbr.m_ltIsSampling) {
        ResetLtBwSamplingInterval(bbr);
        bbr.m_ltIsSampling = true;
    }
    if (bbr.m_roundStart) ++bbr.m_ltRTTCnt;
    if (bbr.m_ltRTTCnt < BBR_LT_INTVL_MIN_RTTS) return;
    if (bbr.m_ltRTTCnt > 4 * BBR_LT_INTVL_MIN_RTTS) {
        ResetLtBwSampling(bbr);
        return;
    }
    const uint64_t delivered = bbr.m_delivered - bbr.m_ltLastDelivered;
    const uint64_t lost = bbr.m_lost - bbr.m_ltLastLost;
    if (delivered == 0 || (lost << kScaleBits) < uint64_t{BBR_LT_LOSS_THRESH} * delivered) return;
    if (bbr.m_deliveredStamp <= bbr.m_ltLastStamp) return;
    const uint64_t elapsed = bbr.m_deliveredStamp - bbr.m_ltLastStamp;
    if (elapsed < kLtMinInterval) {
        ResetLtBwSampling(bbr);
        return;
    }
    LtBwIntervalDone(bbr, saturate((delivered << kBwUnitBits) / elapsed));
}

}  // namespace pelx::bbr
