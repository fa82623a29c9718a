// The changes that any thread queues for the manager's thread, which applies them between a wait and its
// events.
#pragma once

#include "TConnectionManager.h"

struct connManagerPriv_s;

enum ConnectionActionType : uint32_t { ADD_CONNECTION, RESET_CONNECTION, DESTROY_CONNECTION, POST_EXECUTION };

/// An add or a destroy lives inside its connection; the others are allocated.
/// An action on a connection carries a reference to it.
struct ConnectionAction {
    ConnectionActionType what;
    void* info;
    ConnectionAction* next = nullptr;
};

struct ExecutionRecord : ConnectionAction {
    TConnectionManagerExecution execution;
};

namespace pelx {

/// Does not wake the thread.
void queueAction(connManagerPriv_s& manager, ConnectionAction& action);

/// Also those that are queued meanwhile.
void runActions(connManagerPriv_s& manager);

/// For the end of the thread.
void releaseListedConnections(connManagerPriv_s& manager);

}  // namespace pelx
