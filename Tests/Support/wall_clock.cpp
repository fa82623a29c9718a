#include "Support/wall_clock.h"

#include <sys/syscall.h>
#include <sys/time.h>
#include <unistd.h>

#include <atomic>
#include <ctime>

namespace {

std::atomic<int64_t> gWallShiftUs{0};
std::atomic<int64_t> gTimerShiftUs{0};

/// The clock as the system has it, past both seams.
timespec systemClock(clockid_t clock) {
    timespec now{};
    syscall(SYS_clock_gettime, clock, &now);
    return now;
}

timespec shifted(timespec time, int64_t byUs) {
    const int64_t ns = time.tv_nsec + byUs % 1'000'000 * 1000;
    const int64_t carry = ns >= 1'000'000'000 ? 1 : ns < 0 ? -1 : 0;
    return {static_cast<time_t>(time.tv_sec + byUs / 1'000'000 + carry),
            static_cast<long>(ns - carry * 1'000'000'000)};
}

}  // namespace

void test::shiftWallClock(std::chrono::milliseconds by) {
    gWallShiftUs += std::chrono::microseconds(by).count();
}

void test::passTime(std::chrono::milliseconds by) {
    gTimerShiftUs += std::chrono::microseconds(by).count();
    shiftWallClock(by);
}

extern "C" int gettimeofday(timeval* now, void* /*zone*/) noexcept {
    const timespec time = shifted(systemClock(CLOCK_REALTIME), gWallShiftUs.load(std::memory_order_relaxed));
    *now = {time.tv_sec, time.tv_nsec / 1000};
    return 0;
}

// Only the library's timers read this clock; the monotonic clock of waits and of std::chrono stays the
// system's.
extern "C" int clock_gettime(clockid_t clock, timespec* now) noexcept {
    if (syscall(SYS_clock_gettime, clock, now) != 0) return -1;
    if (clock == CLOCK_BOOTTIME) *now = shifted(*now, gTimerShiftUs.load(std::memory_order_relaxed));
    return 0;
}
