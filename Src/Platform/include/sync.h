// Locking and waiting. Nothing here has a destructor that does work, so all of it can be a global
// that threads still use while the process exits.
#pragma once

#include <atomic>
#include <chrono>

#include "qova_platform_inline.h"

namespace pelx {

using Millis = std::chrono::milliseconds;

/// A recursive mutex.
class Mutex {
public:
    Mutex() { qova_platform_mutex_init(&mutex_); }
    Mutex(const Mutex&) = delete;
    Mutex& operator=(const Mutex&) = delete;

    void lock() { qova_platform_mutex_lock(&mutex_); }
    void unlock() { qova_platform_mutex_unlock(&mutex_); }
    bool try_lock() { return qova_platform_mutex_trylock(&mutex_) == 0; }

private:
    friend class Event;

    qova_Mutex_t mutex_;
};

/// Holds a mutex to the end of its scope.
class [[nodiscard]] Lock {
public:
    explicit Lock(Mutex& mutex) : mutex_(mutex) { mutex_.lock(); }
    ~Lock() { mutex_.unlock(); }
    Lock(const Lock&) = delete;
    Lock& operator=(const Lock&) = delete;

private:
    Mutex& mutex_;
};

/// The end of a wait. It is on the monotonic clock, so setting the time of day does not move it.
class Deadline {
public:
    using Clock = std::chrono::steady_clock;

    static Deadline never() { return Deadline(Clock::time_point::max()); }
    static Deadline after(Clock::duration wait) { return Deadline(Clock::now() + wait); }
    static Deadline afterMs(int64_t ms) { return after(Millis(ms)); }

    bool isNever() const { return at_ == Clock::time_point::max(); }
    bool passed() const { return !isNever() && Clock::now() >= at_; }
    Clock::time_point at() const { return at_; }

    /// Lets std::min pick the earlier of two.
    bool operator<(const Deadline& other) const { return at_ < other.at_; }

private:
    explicit Deadline(Clock::time_point at) : at_(at) {}

    Clock::time_point at_;
};

/// Wakes the threads that wait for some state to change.
///
/// Unlike a condition variable it is tied to no mutex: the waiter's test takes whichever locks it needs,
/// or reads atomics, and the other side changes the state and then calls notify(), under any locks or
/// none. No wake-up is lost in between. Whoever notifies must keep the event alive until notify() returns.
class Event {
public:
    Event() {
        pthread_condattr_t attributes;
        pthread_condattr_init(&attributes);
        pthread_condattr_setclock(&attributes, CLOCK_MONOTONIC);
        pthread_cond_init(&condition_, &attributes);
        pthread_condattr_destroy(&attributes);
    }
    Event(const Event&) = delete;
    Event& operator=(const Event&) = delete;

    /// Costs no system call while nobody waits.
    void notify() {
        notices_.fetch_add(1);
        if (sleepers_.load() == 0) return;
        // A sleeper that has not seen the new count is inside its wait once it lets go of the mutex.
        { Lock lock(mutex_); }
        pthread_cond_broadcast(&condition_);
    }

    /// Waits until done() holds, which is tried first and after every notice. False at the deadline.
    template <class Test>
    bool waitUntil(Deadline deadline, Test done) {
        for (;;) {
            const uint32_t seen = notices();
            if (done()) return true;
            if (deadline.passed()) return false;
            waitForNotice(seen, deadline);
        }
    }

    /// For loops that do more than test: read this, do the work, then waitForNotice() with it.
    uint32_t notices() const { return notices_.load(); }

    /// Waits for a notice later than `seen`. False at the deadline.
    bool waitForNotice(uint32_t seen, Deadline deadline) {
        Lock lock(mutex_);
        sleepers_.fetch_add(1);
        while (notices() == seen && sleep(deadline)) {
        }
        sleepers_.fetch_sub(1);
        return notices() != seen;
    }

private:
    bool sleep(Deadline deadline) {
        if (deadline.isNever()) return pthread_cond_wait(&condition_, &mutex_.mutex_) == 0;
        const int64_t ns = std::chrono::nanoseconds(deadline.at().time_since_epoch()).count();
        const timespec until{static_cast<time_t>(ns / 1'000'000'000), static_cast<long>(ns % 1'000'000'000)};
        return pthread_cond_timedwait(&condition_, &mutex_.mutex_, &until) == 0;
    }

    Mutex mutex_;
    pthread_cond_t condition_;
    std::atomic<uint32_t> notices_{0};
    std::atomic<uint32_t> sleepers_{0};
};

}  // namespace pelx
