// The core's word that a tunnel session ended, and the application's status callback. The core calls
// Tunnel_SessionStatusCB on its own threads; the callback runs on a short thread "tnl_sessionstat".
#include <atomic>

#include "allocation.h"
#include "module/state.h"
#include "module/tunnel_log.h"

namespace pelx::tunnel {
namespace {

struct StatusEvent {
    int32_t sid;
    int32_t code;
};

std::atomic<tunnelStatusCB> gpfxTunnelStatusCB{nullptr};
std::atomic<void*> gpSessionStatusUserData{nullptr};
/// Status threads that have not yet ended; the stop waits for them.
std::atomic<int32_t> gStatusThreads{0};
Immortal<Event> gStatusThreadEnded;

void endStatusThread() {
    gStatusThreads.fetch_sub(1);
    gStatusThreadEnded->notify();
}

void* statusThread(void* argument) {
    qova_platform_set_thread_name("tnl_sessionstat");
    const Owned<StatusEvent> event(static_cast<StatusEvent*>(argument));
    const tunnelStatusCB callback = gpfxTunnelStatusCB;
    LOG_I("SID[%d] ended by the core: %d", event->sid, event->code);
    if (callback != nullptr) callback(TUNNEL_ER_DISCONNECTED, event->sid, gpSessionStatusUserData);
    endStatusThread();
    return nullptr;
}

}  // namespace

void setStatusCallback(tunnelStatusCB callback, void* argument) {
    gpSessionStatusUserData = argument;
    gpfxTunnelStatusCB = callback;
}

void Tunnel_SessionStatusCB(int32_t sid, int32_t code) {
    st_P2PTunnelHandler* handler = handlerOf(sid);
    if (handler == nullptr) return;
    // Ends the tunnel whether or not anyone listens: the message reader's next read sees it.
    handler->isRemoteTimeoutClosed = 1;
    wakeSocketReader(*handler);
    if (gpfxTunnelStatusCB.load() == nullptr) return;
    StatusEvent* event = create<StatusEvent>(StatusEvent{sid, code});
    if (event == nullptr) {
        LOG_E("SID[%d] no memory for the status", sid);
        return;
    }
    int32_t error = QOVA_TASK_STARTED;
    gStatusThreads.fetch_add(1);
    qova_platform_CreateTask(&error, statusThread, event, true, kThreadStackBytes);
    if (error != QOVA_TASK_STARTED) {
        LOG_E("SID[%d] status thread %d", sid, error);
        destroy(event);
        endStatusThread();
    }
}

void waitForStatusThreads() {
    gStatusThreadEnded->waitUntil(Deadline::never(), [] { return gStatusThreads.load() == 0; });
}

}  // namespace pelx::tunnel
