#include "actions.h"

#include "accept.h"
#include "allocation.h"
#include "manager.h"
#include "qova_log.h"

namespace pelx {
namespace {

constexpr LogSource kLog = kManagerLog;

ConnectionAction* takeAction(connManagerPriv_t& manager) {
    const Lock lock(manager.actionLock);
    return manager.actionList.popFront();
}

void release(connectionPriv_t& connection) {
    closeConnection(connection);
    TObject_decRef(connection.handle());
}

void applyAdd(connManagerPriv_t& manager, connectionPriv_t& connection) {
    // An accept callback can destroy its new connection before the add is even queued.
    if (connection.doomed) {
        release(connection);
    } else {
        manager.connList.pushBack(connection);
    }
}

void applyDestroy(connManagerPriv_t& manager, connectionPriv_t& connection) {
    LOG_D("Remove Connection. %p", static_cast<void*>(&connection));
    if (manager.connList.remove(connection)) release(connection);
    TObject_decRef(connection.handle());
}

void applyReset(Owned<ConnectionAction> action) {
    auto& server = *static_cast<connectionPriv_t*>(action->info);
    listenAgain(server);
    TObject_decRef(server.handle());
}

void applyPost(Owned<ExecutionRecord> record) {
    record->execution(record->info);
}

void apply(connManagerPriv_t& manager, ConnectionAction* action) {
    switch (action->what) {
        case ADD_CONNECTION:
            return applyAdd(manager, *static_cast<connectionPriv_t*>(action->info));
        case RESET_CONNECTION:
            return applyReset(Owned<ConnectionAction>(action));
        case DESTROY_CONNECTION:
            return applyDestroy(manager, *static_cast<connectionPriv_t*>(action->info));
        case POST_EXECUTION:
            return applyPost(Owned<ExecutionRecord>(static_cast<ExecutionRecord*>(action)));
    }
}

}  // namespace

void queueAction(connManagerPriv_t& manager, ConnectionAction& action) {
    const Lock lock(manager.actionLock);
    manager.actionList.pushBack(action);
}

void runActions(connManagerPriv_t& manager) {
    while (ConnectionAction* action = takeAction(manager)) apply(manager, action);
}

void releaseListedConnections(connManagerPriv_t& manager) {
    if (manager.connList.front() != nullptr) LOG_W("connList not empty!!");
    while (connectionPriv_t* connection = manager.connList.popFront()) release(*connection);
}

}  // namespace pelx
