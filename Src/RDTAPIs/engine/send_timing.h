// The send cycle's clock: how long a cycle lasts, when a queued packet falls due, and how the time-out
// backs off after a resend. Plain arithmetic, for the send thread and for tests in virtual time.
#pragma once

#include <algorithm>
#include <cstdint>

#include "reliability/round_trip.h"

namespace pelx::rdt {

inline constexpr int32_t kShortestPeriodMs = 20;
inline constexpr int32_t kLongestPeriodMs = 100;
/// The age of a packet never sent: due at once.
inline constexpr uint64_t kNeverSentAgeUs = 16000000;

/// The cycle lasts until the next resend falls due, within 20 to 100 ms; while the stream is being
/// created, its heartbeats need the shortest.
constexpr int32_t cyclePeriodMs(int32_t untilDueMs, bool created) {
    return created ? std::clamp(untilDueMs, kShortestPeriodMs, kLongestPeriodMs) : kShortestPeriodMs;
}

/// Whole milliseconds until a packet of this age falls due.
constexpr int64_t msUntilDue(uint64_t ageUs, uint32_t rtoUs) {
    return ageUs >= rtoUs ? 0 : static_cast<int64_t>((rtoUs - ageUs) / 1000);
}

/// After a cycle that resent, the time-out doubles, up to its most.
constexpr uint32_t backedOff(uint32_t rtoUs) {
    return static_cast<uint32_t>(std::min<uint64_t>(2 * uint64_t{rtoUs}, kMaxRtoUs));
}

}  // namespace pelx::rdt
