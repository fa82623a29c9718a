// The clock seam. Test programs bring their own gettimeofday, through which the library reads every
// tick and time of day, so a test reaches a timer of many seconds without waiting for it.
#pragma once

#include <chrono>

namespace test {

/// Sets this process's wall clock forward, or back. Blocking calls keep their monotonic deadlines.
void shiftWallClock(std::chrono::milliseconds by);

}  // namespace test
