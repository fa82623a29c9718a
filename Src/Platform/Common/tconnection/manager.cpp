/*
 * Keeps a single connection manager for the process and lets other threads hand it work. The first
 * create call builds the record and starts its thread; later calls add a reference to the same
 * object, and the last decRef ends it. Most operations do not act on a connection themselves: they
 * append an action to the record's list and wake the thread, which applies it in its next turn.
 * Reset and destroy actions take a reference first, so the connection is still there when the
 * thread gets to them.
 */
#include "manager.h"

#include "allocation.h"
#include "callbacks.h"
#include "handler.h"

using namespace pelx;

TConnectionManager* gconnMgr = nullptr;

const connManager_s TConnManagerMethods = {
    {TObject_incRef, TObject_decRef},
    LinuxConnMgr_createNewConnection,
    LinuxConnMgr_resetConnection,
    LinuxConnMgr_destroyConnection,
    LinuxConnMgr_setTimeout,
    LinuxTConnection_registerBreakTimeCB,
    LinuxConnMgr_post,
};

namespace {

constexpr LogSource kLog = kManagerLog;

connManagerPriv_t& managerOf(TConnectionManager* manager) {
    // The public handle is the address of the record's first field, methods, which is why this
    // cast works. A field placed before methods would break it.
    return *reinterpret_cast<connManagerPriv_t*>(manager);
}

terror_t startManager() {
    auto record = makeOwned<connManagerPriv_t>();
    if (!record) {
        LOG_E("out of memory");
        return -TERROR_ENOMEM;
    }
    record->tobject.destructor = [](void* self) { TConnManager_destroy(self); };
    // Ownership is given up only after the thread has started, so a failed start frees the record
    // on return and leaves gconnMgr null for another attempt.
    if (!record->handleConns.start(connectionHandlerThread, record.get())) return -TERROR_ENORESOURCE;
    gconnMgr = &record.release()->methods;
    LOG_I("Connection manager created");
    return 0;
}

bool queueAndWake(TConnectionManager* manager, ConnectionAction& action) {
    queueAction(managerOf(manager), action);
    return managerOf(manager).sockets.wake(Wake::kActionQueued);
}

}  // namespace

terror_t TConnManager_create(TConnectionManager** manager) {
    if (manager == nullptr) return TRACED(-TERROR_EINVAL);
    if (const terror_t result = gconnMgr == nullptr ? startManager() : 0; result != 0) return TRACED(result);
    TObject_incRef(gconnMgr);
    *manager = gconnMgr;
    return 0;
}

terror_t TConnManager_destroy(void* manager) {
    LOG_D("%s Entered", __func__);
    if (manager == nullptr) {
        LOG_E("Invalid input parameter");
        return TRACED(-TERROR_EINVAL);
    }
    if (gconnMgr == nullptr) {
        LOG_E("Connection Manager is a singleton and has been destroyed.");
        return 0;
    }
    auto* record = static_cast<connManagerPriv_t*>(manager);
    // The flag is set before the wake, so that the thread finds it when it comes out of its wait.
    record->destroyed = true;
    record->ending.notify();
    if (!record->sockets.wake(Wake::kEnding)) LOG_W("%s force timeout fail", __func__);

    // A thread cannot join itself. When a callback on the manager's own thread drops the last
    // reference, that thread is still using the record, so it is detached and left to free the
    // record. Any other caller waits for the thread to end before freeing.
    if (record->handleConns.isCurrent()) {
        record->freesItself = true;
        pthread_detach(pthread_self());
    } else {
        record->handleConns.join();
        destroy(record);
    }
    gconnMgr = nullptr;
    LOG_I("Connection manager destroyed");
    LOG_D("%s leave", __func__);
    return 0;
}

terror_t LinuxConnMgr_createNewConnection(TConnectionManager* manager, connType_t type, connMode_t mode,
                                          connOptions_t options, TConnection** connection) {
    if (manager == nullptr || connection == nullptr) return TRACED(-TERROR_EINVAL);
    if (const terror_t result = TConnection_new(type, mode, options, connection); result != 0) {
        return TRACED(result);
    }
    connectionPriv_t& record = recordOf(*connection);
    record.conn_mgr = &managerOf(manager);
    // There is nothing to serve before the setup, which wakes the thread.
    queueAction(managerOf(manager), record.addition);
    return 0;
}

terror_t LinuxConnMgr_resetConnection(TConnectionManager* manager, TConnection* connection) {
    if (manager == nullptr || connection == nullptr) return TRACED(-TERROR_EINVAL);
    // For anything but a TCP server there is nothing to reset, and the call succeeds without
    // queueing.
    if (!recordOf(connection).isTcpServer()) return 0;
    auto* action = create<ConnectionAction>(ConnectionAction{RESET_CONNECTION, &recordOf(connection)});
    if (action == nullptr) return TRACED(-TERROR_ENOMEM);
    TObject_incRef(connection);
    // A failed wake loses nothing: the action stays in the list until the thread's next turn, so
    // the caller still gets 0.
    if (!queueAndWake(manager, *action)) LOG_W("LinuxConnMgr_resetConnection noitfy select fail!!");
    return 0;
}

terror_t LinuxConnMgr_destroyConnection(TConnectionManager* manager, TConnection* connection) {
    LOG_D("%s Entered", __func__);
    if (manager == nullptr || connection == nullptr) return TRACED(-TERROR_EINVAL);
    // Once it is doomed, the thread may let go of it at any moment.
    const ConnectionRef held(connection);
    conn::retire(manager, connection);
    LinuxTConnection_cleanAllCallbacks(connection);
    LOG_D("%s leave", __func__);
    return 0;
}

void pelx::conn::retire(TConnectionManager* manager, TConnection* connection) {
    if (manager == nullptr || connection == nullptr) return;
    connectionPriv_t& record = recordOf(connection);
    clearCallbacks(record);
    // Only the first caller gets past the exchange. The destruction action is part of the
    // connection record, so it needs no allocation that could fail, but it must not enter the list
    // twice.
    if (record.doomed.exchange(true)) return;
    TObject_incRef(connection);
    queueAndWake(manager, record.destruction);
}

terror_t LinuxConnMgr_setTimeout(TConnectionManager* manager, uint32_t timeoutMs) {
    if (manager == nullptr) return TRACED(-TERROR_EINVAL);
    managerOf(manager).breakTimeMs = timeoutMs;
    return 0;
}

terror_t LinuxTConnection_registerBreakTimeCB(TConnectionManager* manager, breakTimeCB_t callback,
                                              void* userData) {
    if (manager == nullptr) return TRACED(-TERROR_EINVAL);
    LOG_D("Setting break time call back");
    connManagerPriv_t& record = managerOf(manager);
    // The function and its data change under one lock, so that a new function is not paired with
    // old data.
    const Lock lock(record.actionLock);
    record.breakTimeCallBack = callback;
    record.breakTimeCBUserData = userData;
    return 0;
}

// Only the pointer info is stored, so what it points to must last until the execution has run.
terror_t LinuxConnMgr_post(TConnectionManager* manager, TConnectionManagerExecution execution, void* info) {
    if (manager == nullptr || execution == nullptr) return TRACED(-TERROR_EINVAL);
    auto* record = create<ExecutionRecord>(ExecutionRecord{{POST_EXECUTION, info}, execution});
    if (record == nullptr) return TRACED(-TERROR_ENOMEM);
    queueAndWake(manager, *record);
    return 0;
}
