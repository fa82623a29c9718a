// The time of day, with which the core stamps its records. Stateless.
#pragma once

#include "qova_platform_inline.h"

PELX_BEGIN_EXPORTS

/// From b to a; negative when a is the earlier.
int64_t TimeDiffMs(const timeval& a, const timeval& b);

/// Whether the time is past, by no more than this.
bool TimeWithinMs(const timeval& time, uint32_t ms);

PELX_END_EXPORTS

namespace pelx {

inline timeval timeOfDay() {
    timeval now{};
    qova_platform_gettimeofday(&now, nullptr);
    return now;
}

inline int64_t msSince(const timeval& then) {
    return TimeDiffMs(timeOfDay(), then);
}

/// A time that was never taken is zero.
inline bool isStamped(const timeval& time) {
    return time.tv_sec != 0 || time.tv_usec != 0;
}

inline void stampOnce(timeval& time) {
    if (!isStamped(time)) time = timeOfDay();
}

}  // namespace pelx
