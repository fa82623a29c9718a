// The callbacks that our other modules set on a channel: for its close, for its data, and for the pause
// after a burst of data.
#pragma once

#include <atomic>

#include "TConnectionManager.h"
#include "session/session_record.h"

PELX_BEGIN_EXPORTS

/// Some receive callback has run since the receive thread was last idle.
extern std::atomic<int32_t> __gPelxRcvIdleFlag;

/// Runs the idle callbacks that are due, on the receive thread and under the ControlLock.
void breakTimeCallBack(TConnectionManager* manager, void* userData);

/// Sets how long the receive thread must see no traffic to count as idle.
void setIdleTimeOut(uint32_t ms);

PELX_END_EXPORTS

namespace pelx {

/// Calls each close callback of the session, once. They run under the locks that the caller holds: the
/// ControlLock for PELX_SESSION_CLOSE, none for PELX_DEINITIALIZED.
void notifyChannelsClosed(SESSION_INFO& session, PELXChannelStatus_e status);

/// Counts a datagram that goes to the channel's receive callback. The caller holds gSessionLock.
void noteCallbackDelivery(Channel& channel);

}  // namespace pelx
