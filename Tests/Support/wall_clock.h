// The clock seams. Test programs bring their own gettimeofday, through which the library reads the time of
// day, and their own clock_gettime, through which it reads the monotonic clock of its timers. So a test
// reaches a timer of many seconds without waiting for it, and sets the time of day as a user or NTP would.
#pragma once

#include <chrono>

namespace test {

/// Sets this process's wall clock forward, or back. Timers and blocking calls do not see it.
void shiftWallClock(std::chrono::milliseconds by);

/// Lets time pass at once for the library's timers, and for its wall clock with them. Blocking calls keep
/// their deadlines. A negative step only undoes an earlier one.
void passTime(std::chrono::milliseconds by);

}  // namespace test
