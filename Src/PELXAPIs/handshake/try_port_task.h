// The try-port task, which knocks the targets of port prediction every 5 ms on "pelx_taskmgr", and the
// core's hold on the try-port interface from start to stop.
#pragma once

#include <atomic>

#include "nat/try_port.h"
#include "qova_taskmng.h"

PELX_BEGIN_EXPORTS

/// Null while the core is stopped.
extern std::atomic<ITryPort*> gTryPortInterface;

/// Written under gTaskLock.
extern qova_task_t gTryPortTask;

/// Set when the task is made, and cleared on the receive thread once its end has been handled there.
extern std::atomic<bool> isTryPortTaskStarted;

int32_t _PELX_callback_Try_Port(qova_task_t task, uint32_t ms, uint16_t priority, void* argument,
                                bool lastRun);

/// Runs on the receive thread, where the extra sockets are served.
void EndTryPort(void* argument);

/// Hands the datagrams of the extra sockets to the shared socket's receive path.
void _Try_Port_Recv_Message_Callback(ITryPort* tryPort, TConnection* connection, const char* fromIP,
                                     uint16_t fromPort, char* message, int32_t size, void* userData);

PELX_END_EXPORTS

namespace pelx {

/// At the start of the core, once the connection manager runs.
[[nodiscard]] bool startTryPort(TConnectionManager* manager);

/// Starts the task unless it runs. The caller holds gTaskLock. False when it cannot be made.
[[nodiscard]] bool startTryPortTask();

/// Deletes the task; with gTaskLock or no lock held.
void stopTryPortTask();

/// Forgets every peer and destroys every extra socket. No lock may be held.
void stopTryPort();

}  // namespace pelx
