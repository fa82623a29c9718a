// One round of a connect, on the connect's thread and under the ControlLock.
#pragma once

#include "session/session_record.h"

namespace pelx {

/// Starts whatever is due. Answers the code with which the connect fails, or 0; it has succeeded when the
/// session is no longer connecting. `elapsedMs` is the time since the round before.
int32_t runConnectRound(SESSION_INFO& session, uint32_t elapsedMs);

}  // namespace pelx
