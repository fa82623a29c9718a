// The core's word that a tunnel session ended, and the application's status callback. The core calls
// Tunnel_SessionStatusCB on its own threads; the callback runs on a short thread "tnl_sessionstat".
#include <atomic>

#include "allocation.h"
#include "module/state.h"
#include "module/tunnel_log.h"

namespace pelx::tunnel {
namespace {

struct st_PELXSessionError {
    uint16_t nSID;
    int32_t nErrorCode;
};

Registration<SessionStatusCallback> gSessionStatus;
/// Status threads that have not yet ended; the stop waits for them.
std::atomic<int32_t> gStatusThreads{0};
Immortal<Event> gStatusThreadEnded;
/// Set on a status thread while it runs the callback. A de-initialisation that the callback calls waits for
/// the other status threads, never for its own, which ends as soon as the callback returns and touches only
/// what no stop frees.
thread_local bool tOnStatusThread = false;

void endStatusThread() {
    gStatusThreads.fetch_sub(1);
    gStatusThreadEnded->notify();
}

void* _thread_tunnelSessionStatus(void* argument) {
    qova_platform_set_thread_name("tnl_sessionstat");
    const Owned<st_PELXSessionError> event(static_cast<st_PELXSessionError*>(argument));
    const SessionStatusCallback status = gSessionStatus.get();
    LOG_I("SID[%d] ended by the core: %d", event->nSID, event->nErrorCode);
    tOnStatusThread = true;
    if (status.gpfxTunnelStatusCB != nullptr)
        status.gpfxTunnelStatusCB(TUNNEL_ER_DISCONNECTED, event->nSID, status.gpSessionStatusUserData);
    tOnStatusThread = false;
    endStatusThread();
    return nullptr;
}

}  // namespace

void setStatusCallback(tunnelStatusCB callback, void* argument) {
    gSessionStatus.set({callback, argument});
}

void Tunnel_SessionStatusCB(int32_t sid, int32_t code) {
    // Counted as a call, so that a stop does not free the handler table under it; a stop ends every
    // session itself.
    const TunnelCall call;
    st_P2PTunnelHandler* handler = call ? handlerOf(sid) : nullptr;
    if (handler == nullptr) return;
    // Ends the tunnel whether or not anyone listens: the message reader's next read sees it. A late report
    // of the SID's earlier session ends nothing, and is not the application's either.
    if (!markSessionEnded(sid, *handler)) {
        LOG_I("SID[%d] the core's end %d is of an earlier session", sid, code);
        return;
    }
    wakeSocketReader(*handler);
    if (gSessionStatus.get().gpfxTunnelStatusCB == nullptr) return;
    st_PELXSessionError* event =
        create<st_PELXSessionError>(st_PELXSessionError{static_cast<uint16_t>(sid), code});
    if (event == nullptr) {
        LOG_E("SID[%d] no memory for the status", sid);
        return;
    }
    int32_t error = QOVA_TASK_STARTED;
    gStatusThreads.fetch_add(1);
    qova_platform_CreateTask(&error, _thread_tunnelSessionStatus, event, true, kThreadStackBytes);
    if (error != QOVA_TASK_STARTED) {
        LOG_E("SID[%d] status thread %d", sid, error);
        destroy(event);
        endStatusThread();
    }
}

void waitForStatusThreads() {
    const int32_t own = tOnStatusThread ? 1 : 0;
    gStatusThreadEnded->waitUntil(Deadline::never(), [own] { return gStatusThreads.load() <= own; });
}

}  // namespace pelx::tunnel
