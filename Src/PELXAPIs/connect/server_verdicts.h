// What the answers of all a connect's servers add up to. These only read; the caller holds gSessionLock.
#pragma once

#include "session/session_record.h"

namespace pelx {

/// How long after the first answer the other servers get to contradict it.
inline constexpr int32_t kServersAgreeWithinMs = 2000;

}  // namespace pelx

PELX_BEGIN_EXPORTS

/// Whether the device sleeps, and the connect will not wake it. Servers that disagree get time to settle
/// that: `waitMs` when one of them is too old to tell when it last heard from the device.
bool isDeviceSleep(const SESSION_INFO& session, int32_t waitMs);

/// Whether some server said that the device is asleep or not logged in.
bool _IsAnyServerResponsed(const SESSION_INFO& session);

/// Also true when there is no server.
bool _IsAllServerResponseDeviceNotLogin(const SESSION_INFO& session);

PELX_END_EXPORTS
