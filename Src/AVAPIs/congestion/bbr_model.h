// The steps of BBR's model, for the instance's own functions. The caller holds the instance's lock.
#pragma once

#include "congestion/bbr.h"

#include <algorithm>
#include <limits>

namespace pelx::bbr {

inline constexpr uint32_t kUnit = 256;  ///< a gain of 1.0
inline constexpr uint32_t kScaleBits = 8;
inline constexpr uint32_t kBwUnitBits = 20;  ///< bandwidth is bytes per µs times 2^20
inline constexpr uint64_t kMicrosPerSecond = 1000000;
inline constexpr uint32_t kU32Max = std::numeric_limits<uint32_t>::max();

inline uint32_t saturate(uint64_t value) {
    return static_cast<uint32_t>(std::min<uint64_t>(value, kU32Max));
}

/// After an acknowledgement that delivered bytes, with its sample in m_lastAckInfo.
void UpdateModel(BBR& bbr, uint64_t now);

/// The long-term step of the bandwidth update, with m_roundStart already decided.
void LtBwSampling(BBR& bbr);

/// PROBE_BW from a random phase.
void ResetProbeBwMode(BBR& bbr);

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
