// A public call that waits, run on a thread of its own, and how soon it ends:
//
//     test::WaitingCall read([&] { return RDT_Read(id, buffer, size, 60000); });
//     ASSERT_TRUE(read.stillWaits());
//     RDT_Abort(id);
//     EXPECT_TRUE(read.endsWithin(test::kPromptly));
//     EXPECT_EQ(read.result(), RDT_ER_LOCAL_ABORT);
#pragma once

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <future>

#include "Support/waiting.h"

namespace test {

/// What the headers promise: a call ends within a second of the stop, abort or exit that ends it. The rest
/// is room for a loaded machine under a sanitizer, where a thread may wait that long to run.
inline constexpr std::chrono::milliseconds kPromptly = 1s + 2s;

/// Long enough that a call which was to end at once has ended, short enough to keep the tables quick.
inline constexpr std::chrono::milliseconds kAMoment = 300ms;

class WaitingCall {
public:
    using Clock = std::chrono::steady_clock;

    explicit WaitingCall(std::function<int32_t()> call)
        : started_(Clock::now()), call_(std::async(std::launch::async, [this, call = std::move(call)] {
              began_ = true;
              return call();
          })) {}
    WaitingCall(const WaitingCall&) = delete;
    WaitingCall& operator=(const WaitingCall&) = delete;
    /// Waits for the call: a test whose call has not ended ends it first (a stop, a de-initialisation).
    ~WaitingCall() = default;

    /// Whether it has not ended within the moment after its thread began to run it: a loaded machine may
    /// start that thread late.
    [[nodiscard]] bool stillWaits(std::chrono::milliseconds moment = kAMoment) const {
        if (!eventually([this] { return began_.load(); })) return false;
        return call_.wait_for(moment) == std::future_status::timeout;
    }

    /// Whether it ended within that long from now.
    [[nodiscard]] testing::AssertionResult endsWithin(std::chrono::milliseconds patience) {
        if (call_.wait_for(patience) != std::future_status::ready) {
            return testing::AssertionFailure() << "still waits " << patience.count() << " ms later";
        }
        took_ = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - started_);
        return testing::AssertionSuccess();
    }

    /// Whether it ended by its own time-out: not before it, and not long after.
    [[nodiscard]] testing::AssertionResult endsAfter(std::chrono::milliseconds timeout) {
        if (!endsWithin(timeout + kPromptly)) {
            return testing::AssertionFailure()
                   << "still waits " << (timeout + kPromptly).count()
                   << " ms after it began, past its time-out of " << timeout.count() << " ms";
        }
        // The clock that a time-out counts on may tick a little coarser than this one.
        if (took_ + 50ms < timeout) {
            return testing::AssertionFailure()
                   << "ended after " << took_.count() << " ms, before its time-out";
        }
        return testing::AssertionSuccess();
    }

    /// Once it has ended.
    int32_t result() { return call_.get(); }
    std::chrono::milliseconds took() const { return took_; }

private:
    Clock::time_point started_;
    std::atomic<bool> began_{false};
    std::future<int32_t> call_;
    std::chrono::milliseconds took_{0};
};

/// Makes the call and, once it waits, ends it with `end`, or with no `end` leaves it to its own time-out:
/// its answer, after the expectations that it waited, and ended when it should, as `end` itself did. A call
/// that does not end so fails the test, and `lastResort` (a de-initialisation) ends it, so that the test
/// goes on rather than hang.
///
/// `ready`, when given, is what must hold before `end` is meant for the wait under test (a write that has
/// filled the peer's room, a stream that is up): the time that a loaded machine takes to get there is not
/// the ending's.
inline int32_t runToItsEnd(const std::function<int32_t()>& wait, const std::function<void()>& end,
                           std::chrono::milliseconds timeout, std::chrono::milliseconds moment = kAMoment,
                           const std::function<void()>& lastResort = {},
                           const std::function<bool()>& ready = {}) {
    WaitingCall call(wait);
    bool ended = false;
    if (!end) {
        ended = call.endsAfter(timeout);
        EXPECT_TRUE(ended);
    } else {
        EXPECT_TRUE(call.stillWaits(moment));
        if (ready) {
            EXPECT_TRUE(eventually(ready));
        }
        WaitingCall ending([&] {
            end();
            return 0;
        });
        const bool endReturned = ending.endsWithin(kPromptly);
        ended = call.endsWithin(kPromptly);
        EXPECT_TRUE(endReturned);
        EXPECT_TRUE(ended);
        ended = ended && endReturned;
        if (!ended && lastResort) lastResort();
        ended = true;
    }
    if (!ended && lastResort) lastResort();
    return call.result();
}

}  // namespace test
