// Drives a connect on the application's thread: takes its slot, waits for its turn, and runs rounds until
// it has a result. Between rounds it holds no session, only its key, so it notices when that is closed.
#pragma once

#include "session/session_record.h"

PELX_BEGIN_EXPORTS

/// Held by a connect that takes its own SID for as long as it runs, and by any other while it sets up.
/// It comes before all other locks of the core.
extern pelx::Mutex gConnectLock;

/// What all the public connects come to. With a negative SID it takes a free slot.
int32_t PELX_Connect_UDP_Inner(const char* uid, int32_t sid, uint16_t port, const PELXConnectInput* input);

PELX_END_EXPORTS

namespace pelx {

/// The slot if PELX_Get_SessionID has reserved it and nothing runs in it, else null. The caller holds
/// gSessionLock.
SESSION_INFO* reservedSession(int32_t sid);

}  // namespace pelx
