// The three ways in which a session ends: the peer closes it, the peer falls silent, or the application
// closes it. Only the last frees the slot.
#pragma once

#include "session/session_status.h"

PELX_BEGIN_EXPORTS

/// Does nothing unless the session is still connected. Called with no lock held, as the callbacks expect.
void __RemoteSiteClose_Session(pelx::SessionKey key);

/// Under the ControlLock. A callback may have released the slot by the time this returns.
void __TimeOutClose_Session(SESSION_INFO& session);

PELX_END_EXPORTS
