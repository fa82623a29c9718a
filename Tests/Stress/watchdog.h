// The stress program's watchdog: every call that a worker makes is timed against its deadline, and one that
// overstays it ends the program with the seed and the stacks of every thread. Runs on a thread of its own.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>

namespace stress {

/// What one worker thread is doing at present. Owned by the thread; the watchdog only reads it.
struct Activity {
    std::atomic<const char*> call{nullptr};
    std::atomic<int64_t> since{0};     ///< ms of the steady clock
    std::atomic<int64_t> deadline{0};  ///< ms that the call may take
    const char* worker = "";
};

/// Marks a call for as long as it lives. The deadline is what the call documents, and the watchdog adds
/// its own margin for a loaded machine under a sanitizer.
class Timed {
public:
    Timed(Activity& activity, const char* call, std::chrono::milliseconds deadline);
    Timed(const Timed&) = delete;
    Timed& operator=(const Timed&) = delete;
    ~Timed() { activity_.call.store(nullptr, std::memory_order_release); }

private:
    Activity& activity_;
};

/// Starts watching these workers; the seed is what a report names. Never stops: the program's exit ends it.
void watch(Activity* workers, int count, uint32_t seed);

/// Prints the stacks of every thread of the process on standard error.
void printAllStacks();

}  // namespace stress
