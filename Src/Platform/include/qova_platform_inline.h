// Locks, sleeps and clocks: the calls that sit in every loop, and so are inline.
// Every timer of the library reads the monotonic clock through qova_platform_GetMonotonicMicroSecond, and
// every date the wall clock through qova_platform_gettimeofday: the two seams at which tests let time pass
// or set the time of day.
#pragma once

#include <sys/time.h>
#include <unistd.h>

#include <ctime>

#include "qova_platform.h"

/// Milliseconds of the monotonic clock modulo 2^32. Compare two only by their unsigned difference.
using qova_TickCount_t = uint32_t;

inline int32_t qova_platform_mutex_lock(qova_Mutex_t* mutex) {
    return pthread_mutex_lock(mutex);
}

inline int32_t qova_platform_mutex_unlock(qova_Mutex_t* mutex) {
    return pthread_mutex_unlock(mutex);
}

inline int32_t qova_platform_mutex_trylock(qova_Mutex_t* mutex) {
    return pthread_mutex_trylock(mutex);
}

inline int32_t qova_platform_usleep(int32_t microseconds) {
    if (microseconds > 0) usleep(static_cast<useconds_t>(microseconds));
    return microseconds;
}

inline int32_t qova_platform_msecsleep(int32_t ms) {
    if (ms > 0) usleep(static_cast<useconds_t>(ms) * 1000);
    return ms;
}

inline int32_t qova_platform_gettimeofday(timeval* now, struct timezone* zone) {
    return gettimeofday(now, zone);
}

/// Microseconds of the time of day, for dates; a timer takes qova_platform_GetMonotonicMicroSecond. 0 when
/// the clock cannot be read.
inline uint64_t qova_platform_GetCurrentMicroSecond() {
    timeval now{};
    if (qova_platform_gettimeofday(&now, nullptr) != 0) return 0;
    return static_cast<uint64_t>(now.tv_sec) * 1'000'000 + static_cast<uint64_t>(now.tv_usec);
}

/// Microseconds on a clock that setting the time of day does not move, and that goes on while the system
/// is suspended, as a peer's silence does. It starts far from 0, so that a time never taken, 0, is always
/// long past. 0 when the clock cannot be read.
inline uint64_t qova_platform_GetMonotonicMicroSecond() {
    constexpr uint64_t kOriginUs = uint64_t{1} << 31 << 10;  // some 25 days
    timespec now{};
    if (clock_gettime(CLOCK_BOOTTIME, &now) != 0) return 0;
    return kOriginUs + static_cast<uint64_t>(now.tv_sec) * 1'000'000 +
           static_cast<uint64_t>(now.tv_nsec) / 1000;
}

/// The timers' millisecond tick. All bits set when the clock cannot be read.
inline qova_TickCount_t qova_platform_GetTickCount() {
    const uint64_t now = qova_platform_GetMonotonicMicroSecond();
    return now == 0 ? UINT32_MAX : static_cast<qova_TickCount_t>(now / 1000);
}

inline time_t qova_platform_GetTimeSec() {
    return static_cast<time_t>(qova_platform_GetCurrentMicroSecond() / 1'000'000);
}

inline int32_t qova_platform_localtime(time_t seconds, tm* local) {
    if (local == nullptr) return -1;
    localtime_r(&seconds, local);
    return 0;
}

inline unsigned long qova_platform_pthread_self() {
    return (unsigned long)pthread_self();  // a number in glibc, a pointer in musl
}
