// The send cycle's clock: how long a cycle lasts, when a queued packet falls due, how the time-out backs
// off after a resend, and when heartbeats go and the watchdog counts. Plain arithmetic, for the send thread
// and for tests in virtual time.
#pragma once

#include <algorithm>
#include <cstdint>

#include "reliability/round_trip.h"
#include "stream/stream.h"

namespace pelx::rdt {

/// Heartbeats go this often while the stream is being created, and then once a second.
inline constexpr uint32_t kCreatingHeartbeatMs = 100;
inline constexpr uint32_t kHeartbeatMs = 1000;
inline constexpr int32_t kShortestPeriodMs = 20;
inline constexpr int32_t kLongestPeriodMs = 100;
/// The age of a packet never sent: due at once.
inline constexpr uint64_t kNeverSentAgeUs = 16000000;

/// The cycle lasts until the next resend falls due, within 20 to 100 ms; while the stream is being
/// created, its heartbeats need the shortest.
constexpr int32_t cyclePeriodMs(int32_t untilDueMs, bool created) {
    return created ? std::clamp(untilDueMs, kShortestPeriodMs, kLongestPeriodMs) : kShortestPeriodMs;
}

/// The microseconds since the item last went out, or kNeverSentAgeUs for one never sent: 1. A clock that
/// stands before its send time makes that time now: 0, and the item is not due.
constexpr int32_t ListItemAge2(RDTList_t& item, uint64_t nowUs, uint64_t& age) {
    if (item.Header.send == 0) {
        age = kNeverSentAgeUs;
        return 1;
    }
    if (nowUs < item.sentUs) {
        item.sentUs = nowUs;
        age = 0;
        return 0;
    }
    age = nowUs - item.sentUs;
    return 1;
}

/// Whole milliseconds until a packet of this age falls due.
constexpr int64_t msUntilDue(uint64_t ageUs, uint32_t rtoUs) {
    return ageUs >= rtoUs ? 0 : static_cast<int64_t>((rtoUs - ageUs) / 1000);
}

/// After a cycle that resent, the time-out doubles, up to its most.
constexpr uint32_t backedOff(uint32_t rtoUs) {
    return static_cast<uint32_t>(std::min<uint64_t>(2 * uint64_t{rtoUs}, kMaxRtoUs));
}

/// The heartbeat and the watchdog go by the cycles that the send thread has waited out, each counted at
/// its nominal length, and not by a clock: a watchdog second passes once a second's worth of cycles has.
class HeartbeatCycles {
public:
    /// At the start of a cycle: whether the watchdog loses a second now.
    bool countsDown(bool created) const { return ShouldCountDownHeartBeat(created, sinceHeartbeatMs_); }
    /// After that: whether a heartbeat goes out now.
    bool sendsHeartbeat(bool created) const { return ShouldSendHeartBeat(created, sinceHeartbeatMs_); }
    void heartbeatSent() { sinceHeartbeatMs_ = 0; }
    void cycleWaited(int32_t periodMs) { sinceHeartbeatMs_ += static_cast<uint32_t>(periodMs); }

private:
    uint32_t sinceHeartbeatMs_ = 0;
};

/// The watchdog loses a second; true once it has run out.
constexpr bool countDownWatchdog(uint8_t& watchdog) {
    if (watchdog > 0) --watchdog;
    return watchdog == 0;
}

}  // namespace pelx::rdt
