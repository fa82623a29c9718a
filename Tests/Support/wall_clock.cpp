#include "Support/wall_clock.h"

#include <sys/time.h>

#include <atomic>

namespace {

std::atomic<int64_t> gShiftMicroseconds{0};

}  // namespace

void test::shiftWallClock(std::chrono::milliseconds by) {
    gShiftMicroseconds += std::chrono::microseconds(by).count();
}

extern "C" int gettimeofday(timeval* now, void* /*zone*/) noexcept {
    const auto real = std::chrono::system_clock::now().time_since_epoch();
    const int64_t shifted = std::chrono::duration_cast<std::chrono::microseconds>(real).count() +
                            gShiftMicroseconds.load(std::memory_order_relaxed);
    *now = {shifted / 1'000'000, shifted % 1'000'000};
    return 0;
}
