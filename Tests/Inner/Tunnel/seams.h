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

private:
    std::mutex lock_;
    std::condition_variable changed_;
    bool armed_ = false;
    bool entered_ = false;
    bool released_ = false;
};

/// RDT_Destroy, and the abort that names a stream's generation.
extern Hold destroys;
extern Hold generationAborts;

}  // namespace seams
