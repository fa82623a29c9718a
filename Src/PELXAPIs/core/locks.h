// The two locks that the core's state lives under, and the event on which its blocking calls wait.
//
// gSessionLock guards every field of every session and half-open record. The data path (write, queue,
// read) takes that lock alone. Whatever starts or ends tasks or sessions takes the ControlLock, which is
// the task lock first and then the session lock: a handshake, a round of a connect, a task and a close
// therefore never overlap, and a task that was deleted is not running.
#pragma once

#include "qova_taskmng.h"
#include "sync.h"

PELX_BEGIN_EXPORTS
extern pelx::Mutex gSessionLock;
PELX_END_EXPORTS

namespace pelx {

/// Never taken by a thread that holds the session lock alone, and never held across a wait.
class [[nodiscard]] ControlLock {
    Lock tasks_{gTaskLock};
    Lock sessions_{gSessionLock};
};

/// Wakes connects, listens, logins and the like to look at their state again. The dispatcher notifies it
/// after every packet but a connected session's own traffic, and so does the stop of the core; a task or
/// callback that changes something that a call waits for notifies it too.
extern Event gProgress;

}  // namespace pelx
