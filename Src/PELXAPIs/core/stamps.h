// The stamps by which the core's timers measure what has passed: on the monotonic clock, which setting the
// time of day does not move. A date for the wire takes the wall clock instead. Stateless.
#pragma once

#include "qova_platform_inline.h"

PELX_BEGIN_EXPORTS

/// From b to a; negative when a is the earlier.
int64_t TimeDiffMs(const timeval& a, const timeval& b);

/// Whether the time is past, by no more than this.
bool TimeWithinMs(const timeval& time, uint32_t ms);

PELX_END_EXPORTS

namespace pelx {

inline timeval stampNow() {
    const uint64_t us = qova_platform_GetMonotonicMicroSecond();
    return {static_cast<time_t>(us / 1'000'000), static_cast<suseconds_t>(us % 1'000'000)};
}

inline int64_t msSince(const timeval& then) {
    return TimeDiffMs(stampNow(), then);
}

/// A time that was never taken is zero.
inline bool isStamped(const timeval& time) {
    return time.tv_sec != 0 || time.tv_usec != 0;
}

inline void stampOnce(timeval& time) {
    if (!isStamped(time)) time = stampNow();
}

}  // namespace pelx
