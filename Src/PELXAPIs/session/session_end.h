// The three ways in which a session ends: the peer closes it, the peer falls silent, or the application
// closes it. Only the last frees the slot.
#pragma once

#include "session/session_status.h"

PELX_BEGIN_EXPORTS

/// Does nothing unless the session is still connected. Called with no lock held, as the callbacks expect.
void __RemoteSiteClose_Session(pelx::SessionKey key);

/// The same for a peer that fell silent: called with no lock held, as the callbacks expect, after the alive
/// task, under its lock, found the silence too long. A callback may have released the slot by the time this
/// returns.
void __TimeOutClose_Session(pelx::SessionKey key);

PELX_END_EXPORTS
