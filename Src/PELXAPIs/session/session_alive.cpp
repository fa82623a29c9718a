#include "session/session_alive.h"

#include <optional>
#include <span>

#include "core/core_log.h"
#include "core/settings.h"
#include "session/session_end.h"
#include "session/session_send.h"

using namespace pelx;

namespace {

/// From this much silence on, an alive goes out on every run instead of every other.
constexpr uint8_t kWorryingSilenceSeconds = 5;

/// True when the session has been silent too long: its end is told once the task has let go of its lock.
bool passOneSecond(SESSION_INFO& session) {
    if (session.AliveTimeoutCnt > gnSessionAliveTimeout) {
        LOG_D("  [_PELX_thread_Session_Alive] Timeout close session, SID=%d", session.nSIDMapped);
        return true;
    }

    // The count wraps, so a time-out of 255 seconds or more means never.
    ++session.AliveTimeoutCnt;
    if (session.AliveTimeoutCnt < kWorryingSilenceSeconds && session.nSendAliveIdle == 0) {
        ++session.nSendAliveIdle;
        return false;
    }
    session.nSendAliveIdle = 0;
    LOG_D("  [_PELX_thread_Session_Alive] %s SID=%d, AliveTimeoutCnt=%d",
          session.isDevice() ? "Device" : "Client", session.nSIDMapped, session.AliveTimeoutCnt);
    _PELX_SendAlive(session);
    return false;
}

}  // namespace

int32_t _PELX_thread_Session_Alive(qova_task_t, uint32_t, uint16_t, void*, bool) {
    // The application's callbacks for a session that fell silent run with no lock held: one that waits for
    // a thread that reads or closes a session would otherwise wait for good. The round goes on after each.
    for (size_t next = 0;;) {
        std::optional<SessionKey> silent;
        {
            const ControlLock lock;
            const std::span<SESSION_INFO> all = sessions();
            for (; next < all.size() && !silent; ++next) {
                if (all[next].bFlag == kSlotConnected && passOneSecond(all[next]))
                    silent = SessionKey::of(all[next]);
            }
        }
        if (!silent) return 0;
        __TimeOutClose_Session(*silent);
    }
}
