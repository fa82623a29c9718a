#include "handler.h"

#include <fcntl.h>

#include <cerrno>

#include "accept.h"
#include "allocation.h"
#include "callbacks.h"
#include "events.h"
#include "manager.h"

using namespace pelx;

time_t gPELXConnHdlrTS = 0;

namespace {

constexpr LogSource kLog = kManagerLog;

thread_local bool isHandlerThread = false;

void forgetIfClosed(connectionPriv_t& connection, Descriptor& socket) {
    if (!socket || isValidFD(socket.get())) return;
    LOG_E("The socket [%d] is not valid", socket.get());
    forgetSocket(connection, socket);
    connection.lossUnreported = true;
}

/// All are forgotten before any is reported: a callback that opens a socket may get one of their numbers.
void forgetClosedSockets(connManagerPriv_t& manager) {
    manager.sockets.renewPipeIfClosed();
    for (auto* connection = manager.connList.front(); connection != nullptr; connection = connection->next) {
        forgetIfClosed(*connection, connection->socket);
        forgetIfClosed(*connection, connection->acceptTcpSkt);
    }
}

void reportClosedSockets(connManagerPriv_t& manager) {
    for (auto* connection = manager.connList.front(); connection != nullptr; connection = connection->next) {
        if (!std::exchange(connection->lossUnreported, false)) continue;
        LinuxTConnection_handleError(connection->handle(), CONN_ERR_UDP_BADF);
    }
}

void handleFailedWait(connManagerPriv_t& manager, int error) {
    LOG_E("select error %s occurs...", strerror(error));
    if (error == EBADF) {
        reportClosedSockets(manager);
    } else if (error != EINTR) {
        manager.ending.waitUntil(Deadline::afterMs(manager.breakTimeMs),
                                 [&] { return manager.destroyed.load(); });
        LOG_E("ERROR %d(%s) occurs in recv Thread.", error, strerror(error));
    }
}

void takeBreak(connManagerPriv_t& manager) {
    const auto [callback, userData] = [&] {
        const Lock lock(manager.actionLock);
        return std::pair(manager.breakTimeCallBack, manager.breakTimeCBUserData);
    }();
    if (callback != nullptr) callback(&manager.methods, userData);
}

void takeTurn(connManagerPriv_t& manager) {
    __atomic_store_n(&gPELXConnHdlrTS, qova_platform_GetTimeSec(), __ATOMIC_RELAXED);
    resumeListeners(manager);
    const uint32_t breakTimeMs = manager.breakTimeMs;
    const bool cutShort = !manager.restEnd.isNever() && breakTimeMs > kListenerRestMs;
    const int32_t ready = manager.sockets.wait(cutShort ? kListenerRestMs : breakTimeMs);
    const int error = errno;
    // Before the actions, which may close a stale number or open a socket that takes it.
    if (ready < 0 && error == EBADF) forgetClosedSockets(manager);
    runActions(manager);
    if (manager.destroyed) return;

    if (ready < 0) {
        handleFailedWait(manager, error);
    } else if (ready > 0) {
        serveReadyConnections(manager);
    } else if (!cutShort) {
        takeBreak(manager);
    }
}

}  // namespace

bool isValidFD(int fd) {
    return fcntl(fd, F_GETFL) != -1 || errno != EBADF;
}

bool pelx::onHandlerThread() {
    return isHandlerThread;
}

void* connectionHandlerThread(void* manager) {
    qova_platform_set_thread_name("pelx_conn_hdlr");
    isHandlerThread = true;
    auto& record = *static_cast<connManagerPriv_t*>(manager);
    while (!record.destroyed) takeTurn(record);

    runActions(record);
    releaseListedConnections(record);
    LOG_D("Finishing Connection Handler Thread.");
    if (record.freesItself) destroy(&record);
    return nullptr;
}
