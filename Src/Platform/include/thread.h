// Starting and joining the library's own threads.
#pragma once

#include "qova_platform.h"

namespace pelx {

/// musl's default stack is too small for a name lookup or a TLS handshake.
inline constexpr int32_t kThreadStackBytes = 1 << 20;

/// A joinable thread. Its owner joins it, and keeps start and join from running at the same time.
class Thread {
public:
    Thread() = default;
    Thread(const Thread&) = delete;
    Thread& operator=(const Thread&) = delete;

    [[nodiscard]] bool start(QOVA_LPTHREAD_START_ROUTINE entry, void* argument) {
        int32_t error = QOVA_TASK_STARTED;
        id_ = qova_platform_CreateTask(&error, entry, argument, false, kThreadStackBytes);
        joinable_ = error == QOVA_TASK_STARTED;
        return joinable_;
    }

    /// Runs a member function: `thread.start<&Sender::run>(this)`.
    template <auto Method, class Owner>
    [[nodiscard]] bool start(Owner* owner) {
        const auto entry = [](void* self) -> void* {
            (static_cast<Owner*>(self)->*Method)();
            return nullptr;
        };
        return start(entry, owner);
    }

    /// Does nothing unless a thread was started and not yet joined.
    void join() {
        if (joinable_) qova_platform_WaitForTaskExit(id_);
        joinable_ = false;
    }

    /// Lets a thread that ends by itself go without a join; for the thread itself, which cannot join.
    void detach() {
        if (joinable_) pthread_detach(id_);
        joinable_ = false;
    }

    bool joinable() const { return joinable_; }
    bool isCurrent() const { return joinable_ && pthread_equal(id_, pthread_self()) != 0; }

private:
    qova_TaskID_t id_{};
    bool joinable_ = false;
};

}  // namespace pelx
