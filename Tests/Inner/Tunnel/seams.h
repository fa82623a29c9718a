// Steps of the library that the tunnel's life-cycle tests make fail or hold: the program is linked so that
// the library's objects call these first. Any thread.
#pragma once

#include <condition_variable>
#include <mutex>

namespace seams {

/// The thread start of this number from now fails (1 is the next one), and no other; 0 fails none.
void failThreadStart(int number);

/// Holds the next call that it is armed for until it is released.
class Hold {
public:
    void arm();
    /// Blocks until the armed call has come.
    void waitEntered();
    void release();
    /// For the wrapper: holds the call when armed.
    void pass();
    /// For a wrapper that holds the call elsewhere: whether it was armed, which it no longer is.
    bool take();
    /// Tells that the call has come, and blocks until it is released.
    void hold();

private:
    std::mutex lock_;
    std::condition_variable changed_;
    bool armed_ = false;
    bool entered_ = false;
    bool released_ = false;
};

/// The body of the next thread that starts: the thread starts, and holds before its first step.
extern Hold threadBodies;
/// The destroy, with or without a stream's generation, and the abort that names one.
extern Hold destroys;
extern Hold generationAborts;

}  // namespace seams
