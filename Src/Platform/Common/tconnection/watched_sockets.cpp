#include "watched_sockets.h"

#include <sys/socket.h>

#include <cerrno>

#include "handler.h"
#include "manager.h"

namespace pelx {
namespace {

constexpr LogSource kLog = kManagerLog;

constexpr size_t kWakesPerRead = 256;

}  // namespace

WatchedSockets::WatchedSockets() {
    for (qova_fdset_t* set : {&qovaFds, &qovaConnectingFds, &handlerFds}) qova_platform_fdset_zero(set);
    openPipe();
}

// Sockets, not a pipe: a write to them need not raise SIGPIPE once their reader is gone.
void WatchedSockets::openPipe() {
    int ends[2] = {-1, -1};
    const bool made = socketpair(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0, ends) == 0;
    Descriptor readEnd(ends[0]);
    Descriptor writeEnd(ends[1]);
    if (!made || readEnd.get() >= QOVA_FD_SETSIZE) {
        LOG_E("create select_timeout_pipe error!!");
        return;
    }
    const Lock lock(fdLock);
    watch(readEnd.get(), QOVA_FD_EVENT_READ);
    select_timeout_pipe = {std::move(readEnd), std::move(writeEnd)};
}

void WatchedSockets::renewPipeIfClosed() {
    const int readEnd = select_timeout_pipe.readEnd.get();
    if (readEnd < 0 || isValidFD(readEnd)) return;
    LOG_E("The socket [%d] is not valid", readEnd);
    const Lock lock(fdLock);
    remove(readEnd);
    // Either number may be another file's by now, so neither is closed.
    select_timeout_pipe.readEnd.release();
    select_timeout_pipe.writeEnd.release();
    openPipe();
}

qova_fdset_t* WatchedSockets::setFor(qova_fdset_events_t event) {
    return event == QOVA_FD_EVENT_READ ? &qovaFds : &qovaConnectingFds;
}

void WatchedSockets::watch(int socket, qova_fdset_events_t event) {
    const Lock lock(fdLock);
    if (socket >= 0) qova_platform_fdset_set(setFor(event), socket, event);
}

void WatchedSockets::ignore(int socket, qova_fdset_events_t event) {
    const Lock lock(fdLock);
    if (socket >= 0) qova_platform_fdset_clr(setFor(event), socket, event);
}

void WatchedSockets::remove(int socket) {
    for (const qova_fdset_events_t event : {QOVA_FD_EVENT_READ, QOVA_FD_EVENT_WRITE}) {
        ignore(socket, event);
        qova_platform_fdset_clr(&handlerFds, socket, event);
    }
}

bool WatchedSockets::wake(Wake reason) {
    const Lock lock(fdLock);
    // A full pipe will wake the thread as surely as one more byte would.
    return send(select_timeout_pipe.writeEnd.get(), &reason, sizeof(reason), MSG_NOSIGNAL) > 0 ||
           errno == EAGAIN;
}

int32_t WatchedSockets::wait(uint32_t timeoutMs) {
    {
        const Lock lock(fdLock);
        qova_platform_fdset_zero(&handlerFds);
        qova_platform_fdset_events_copy(&handlerFds, &qovaFds, QOVA_FD_EVENT_READ);
        qova_platform_fdset_events_copy(&handlerFds, &qovaConnectingFds, QOVA_FD_EVENT_WRITE);
    }
    const int32_t result = qova_platform_fdset_select(&handlerFds, static_cast<int32_t>(timeoutMs));
    // Before the actions are run: afterwards it could swallow the byte of one that came too late for them.
    if (result > 0) drainPipe();
    return result;
}

void WatchedSockets::drainPipe() {
    const int readEnd = select_timeout_pipe.readEnd.get();
    char bytes[kWakesPerRead];
    if (isReady(readEnd, QOVA_FD_EVENT_READ) && read(readEnd, bytes, sizeof(bytes)) > 0)
        LOG_V("fd_set changes");
}

bool WatchedSockets::isReady(int socket, qova_fdset_events_t event) const {
    return socket >= 0 && qova_platform_fdset_isset(&handlerFds, socket, event);
}

}  // namespace pelx
