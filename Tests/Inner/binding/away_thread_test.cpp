// The thread on which the script binding runs a library call, where the platform starts threads with
// small stacks: musl gives 128 KiB, glibc as much as the stack limit.
#include <gtest/gtest.h>
#include <pthread.h>

#include "handover.h"
#include "thread.h"

namespace {

constexpr size_t kMuslDefaultStackBytes = 128 * 1024;

size_t ownStackBytes() {
    pthread_attr_t attributes;
    if (pthread_getattr_np(pthread_self(), &attributes) != 0) return 0;
    size_t bytes = 0;
    pthread_attr_getstacksize(&attributes, &bytes);
    pthread_attr_destroy(&attributes);
    return bytes;
}

/// Makes the threads that choose no stack size start with musl's.
class SmallDefaultStacks {
public:
    SmallDefaultStacks() {
        pthread_getattr_default_np(&before_);
        pthread_attr_t small;
        pthread_attr_init(&small);
        pthread_attr_setstacksize(&small, kMuslDefaultStackBytes);
        pthread_setattr_default_np(&small);
        pthread_attr_destroy(&small);
    }
    ~SmallDefaultStacks() {
        pthread_setattr_default_np(&before_);
        pthread_attr_destroy(&before_);
    }
    SmallDefaultStacks(const SmallDefaultStacks&) = delete;
    SmallDefaultStacks& operator=(const SmallDefaultStacks&) = delete;

private:
    pthread_attr_t before_;
};

TEST(AwayThread, HasTheLibrarysStackAndNotThePlatformsDefault) {
    const SmallDefaultStacks small;
    size_t stack = 0;
    pelx::napi::RunAway([](void* context) { *static_cast<size_t*>(context) = ownStackBytes(); }, &stack);
    EXPECT_GE(stack, static_cast<size_t>(pelx::kThreadStackBytes));
}

}  // namespace
