// Names one particular session across the moments in which gSessionLock is not held, and tells its status.
// The table must exist: the caller is inside a CoreCall, or on one of the core's threads.
#pragma once

#include "core/running.h"
#include "session/session_table.h"

namespace pelx {

struct SessionKey {
    int32_t sid;
    uint32_t generation;

    static SessionKey of(const SESSION_INFO& session) { return {session.nSIDMapped, session.generation}; }

    /// Whichever session has the SID now, if any.
    static SessionKey current(int32_t sid);

    /// Null once the slot has been released. The caller holds gSessionLock.
    SESSION_INFO* find() const;

    /// As PELX_Check_Session_Status. Needs no lock.
    int32_t status() const;
};

/// The status that a slot's state stands for.
int32_t statusOf(SlotState state);

/// Logs that a public call came while the core was not running, and answers PELX_ER_NOT_INITIALIZED.
int32_t refuseStopped(const char* call);

/// The result of `int32_t action(SESSION_INFO&)` under gSessionLock, or the status unless that is 0.
template <class Action>
int32_t withConnected(SessionKey key, Action action) {
    const Lock lock(gSessionLock);
    const int32_t status = key.status();
    return status != PELX_ER_NoERROR ? status : action(*sessionAt(key.sid));
}

/// The same as the whole of a public call.
template <class Action>
int32_t sessionCall(const char* name, int32_t sid, Action action) {
    const CoreCall call;
    return call ? withConnected(SessionKey::current(sid), action) : refuseStopped(name);
}

}  // namespace pelx
