// The descriptors that the manager's thread waits for, and the pipe through which other threads end its wait.
#pragma once

#include "qova_fdset.h"
#include "scope.h"
#include "sync.h"

namespace pelx {

/// The byte that goes into the pipe. Only a trace of the system calls shows it.
enum class Wake : char { kSetChanged = '0', kActionQueued = '1', kEnding = 'x' };

class WatchedSockets {
public:
    /// Does without the pipe when it cannot have one: every change then waits for the next turn.
    WatchedSockets();

    // From any thread. A change counts from the next wait on; a descriptor of -1 is passed over.
    void watch(int socket, qova_fdset_events_t event);
    void ignore(int socket, qova_fdset_events_t event);
    bool wake(Wake reason);

    // On the manager's thread.

    /// The result of select, with its errno.
    int32_t wait(uint32_t timeoutMs);

    /// What the last wait found.
    bool isReady(int socket, qova_fdset_events_t event) const;

    /// Also takes back what the last wait found, lest that be read as news of the number's next owner.
    void remove(int socket);

    /// After a wait that failed with EBADF. A pipe whose reader somebody else has closed would fail every
    /// wait from then on, so it is replaced.
    void renewPipeIfClosed();

private:
    qova_fdset_t* setFor(qova_fdset_events_t event);
    void openPipe();
    void drainPipe();

    Mutex fdLock;                    ///< Guards the pipe's ends and the two sets that other threads change.
    qova_fdset_t qovaFds;            ///< Watched for reading.
    qova_fdset_t qovaConnectingFds;  ///< Watched for writing: connects, and streams with unsent bytes.
    qova_fdset_t handlerFds;
    struct {
        Descriptor readEnd;
        Descriptor writeEnd;
    } select_timeout_pipe;
};

}  // namespace pelx
