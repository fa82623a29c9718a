#include "session/session_alive.h"

#include "core/core_log.h"
#include "core/settings.h"
#include "session/session_end.h"
#include "session/session_send.h"

using namespace pelx;

namespace {

/// From this much silence on, an alive goes out on every run instead of every other.
constexpr uint8_t kWorryingSilenceSeconds = 5;

void passOneSecond(SESSION_INFO& session) {
    if (session.AliveTimeoutCnt > gnSessionAliveTimeout) {
        LOG_D("  [_PELX_thread_Session_Alive] Timeout close session, SID=%d", session.nSIDMapped);
        __TimeOutClose_Session(session);
        return;
    }

    // The count wraps, so a time-out of 255 seconds or more means never.
    ++session.AliveTimeoutCnt;
    if (session.AliveTimeoutCnt < kWorryingSilenceSeconds && session.nSendAliveIdle == 0) {
        ++session.nSendAliveIdle;
        return;
    }
    session.nSendAliveIdle = 0;
    LOG_D("  [_PELX_thread_Session_Alive] %s SID=%d, AliveTimeoutCnt=%d",
          session.isDevice() ? "Device" : "Client", session.nSIDMapped, session.AliveTimeoutCnt);
    _PELX_SendAlive(session);
}

}  // namespace

int32_t _PELX_thread_Session_Alive(qova_task_t, uint32_t, uint16_t, void*, bool) {
    const ControlLock lock;
    for (SESSION_INFO& session : sessions()) {
        if (session.bFlag == kSlotConnected) passOneSecond(session);
    }
    return 0;
}
