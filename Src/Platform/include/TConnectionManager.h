// The process's one connection manager. Its thread, "pelx_conn_hdlr", serves every connection's socket and
// runs their callbacks and the posted functions, with none of the manager's locks held.
// Any thread may call its operations: they queue a change, and the thread applies these in order.
#pragma once

#include <ctime>

#include "TConnection.h"

struct connManager_s;

/// The manager is handled as TConnectionManager*: its record begins with the pointer to its operations.
using TConnectionManager = const connManager_s*;

using TConnectionManagerExecution = void (*)(void* info);
using breakTimeCB_t = void (*)(TConnectionManager* manager, void* userData);

PELX_BEGIN_EXPORTS

/// Null while there is no manager.
extern TConnectionManager* gconnMgr;

/// The time of day at the start of the thread's latest turn. Read it atomically.
extern time_t gPELXConnHdlrTS;

/// Starts the manager, or takes one more reference to it; not for two threads at once. Dropping the last
/// reference runs what is still queued, closes the connections that are left and joins the thread.
terror_t TConnManager_create(TConnectionManager** manager);

/// The connection's one reference is the manager's, until destroyConnection.
terror_t LinuxConnMgr_createNewConnection(TConnectionManager* manager, connType_t type, connMode_t mode,
                                          connOptions_t options, TConnection** connection);

/// Makes a TCP server drop the peer that it serves and listen again. Does nothing to other connections.
terror_t LinuxConnMgr_resetConnection(TConnectionManager* manager, TConnection* connection);

/// Clears the callbacks, waiting as cleanAllCallbacks does, and makes sends fail. The thread then closes the
/// socket, whoever still holds a reference. Needs no memory; the holder of a reference may repeat it.
terror_t LinuxConnMgr_destroyConnection(TConnectionManager* manager, TConnection* connection);

/// The longest wait of one turn; from 2^31 on there is no limit.
terror_t LinuxConnMgr_setTimeout(TConnectionManager* manager, uint32_t timeoutMs);

/// The callback runs after every wait in which nothing at all happened.
terror_t LinuxTConnection_registerBreakTimeCB(TConnectionManager* manager, breakTimeCB_t callback,
                                              void* userData);

/// Has the thread call the function. After a result of 0 it does so before the manager ends.
terror_t LinuxConnMgr_post(TConnectionManager* manager, TConnectionManagerExecution execution, void* info);

struct connManager_s {
    object_s parent;
    decltype(&LinuxConnMgr_createNewConnection) createNewConnection;
    decltype(&LinuxConnMgr_resetConnection) resetConnection;
    decltype(&LinuxConnMgr_destroyConnection) destroyConnection;
    decltype(&LinuxConnMgr_setTimeout) setTimeout;
    decltype(&LinuxTConnection_registerBreakTimeCB) registerBreakTimeCB;
    decltype(&LinuxConnMgr_post) post;
};

extern const connManager_s TConnManagerMethods;

PELX_END_EXPORTS

/// The manager's operations in short. Without a manager: -TERROR_EINVAL.
namespace pelx::conn {

/// Leaves a reference of the caller's own in `connection`, beside the manager's.
inline terror_t create(TConnectionManager* manager, connType_t type, connMode_t mode,
                       ConnectionRef& connection, connOptions_t options = CONN_OPTION_DEFAULT) {
    TConnection* made = nullptr;
    const terror_t result = LinuxConnMgr_createNewConnection(manager, type, mode, options, &made);
    connection = made;
    return result;
}

/// Does nothing for no connection.
inline void destroy(TConnectionManager* manager, TConnection* connection) {
    if (connection != nullptr) LinuxConnMgr_destroyConnection(manager, connection);
}

/// The same for callers that hold a lock, and a reference: it does not wait, so a callback may still be
/// running afterwards.
[[gnu::visibility("hidden")]] void retire(TConnectionManager* manager, TConnection* connection);

inline terror_t post(TConnectionManager* manager, TConnectionManagerExecution execution,
                     void* info = nullptr) {
    return LinuxConnMgr_post(manager, execution, info);
}

}  // namespace pelx::conn
