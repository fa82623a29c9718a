#include "core/stamps.h"

int64_t TimeDiffMs(const timeval& a, const timeval& b) {
    return (int64_t{a.tv_sec} - b.tv_sec) * 1000 + (a.tv_usec - b.tv_usec) / 1000;
}

bool TimeWithinMs(const timeval& time, uint32_t ms) {
    const int64_t age = pelx::msSince(time);
    return age >= 0 && age <= ms;
}
