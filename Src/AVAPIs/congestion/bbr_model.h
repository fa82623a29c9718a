// The steps of BBR's model, for the instance's own functions. The caller holds the instance's lock.
#pragma once

#include "congestion/bbr.h"

namespace pelx::bbr {

/// After an acknowledgement that delivered bytes, with its sample in m_lastAckInfo.
void UpdateModel(BBR& bbr, uint64_t now);

void SetPacingRate(BBR& bbr);
void SetCwnd(BBR& bbr);

/// The window that holds `gain` (in 1/256) times the path's bandwidth-delay product at rate `bw`.
uint32_t TargetCwnd(const BBR& bbr, uint32_t bw, uint32_t gain);

/// bw (bytes per µs, scaled by 2^20) times gain, in bytes per second.
uint64_t RateBytesPerSec(uint64_t bw, uint32_t gain);

inline uint32_t maxBw(const BBR& bbr) {
    return minmax_get(&bbr.m_btlBwMaxFilter);
}

inline uint32_t bandwidth(const BBR& bbr) {
    return bbr.m_ltUseBw ? bbr.m_ltBw : maxBw(bbr);
}

inline uint64_t inFlight(const BBR& bbr) {
    return SampleRecorder_GetSize(&bbr.m_sampleRecorder);
}

inline uint32_t leastCwnd(const BBR& bbr) {
    return BBR_CWND_MIN_TARGET * bbr.m_mss;
}

}  // namespace pelx::bbr
