// The end of a connect: its report to the servers, its clean-up, and the task that makes sure the device
// has completed the handshake too. Every function needs the ControlLock.
#pragma once

#include "session/session_record.h"

PELX_BEGIN_EXPORTS

/// A client is connected one packet before the device is. That packet may get lost, so the handshake is
/// repeated until the device is heard.
void AddSendKnockRWhenDeviceNotResponseTask(SESSION_INFO& session);
pelx::TaskVerdict SendKnockRWhenDeviceNotResponseCB(SESSION_INFO& session, pelx::Tick tick);

PELX_END_EXPORTS

namespace pelx {

/// Answers the SID. The tasks of the paths go on, since one of them may still find a better one.
int32_t finishConnect(SESSION_INFO& session);

/// Releases the slot, and answers the code.
int32_t abandonConnect(SESSION_INFO& session, int32_t code);

}  // namespace pelx
