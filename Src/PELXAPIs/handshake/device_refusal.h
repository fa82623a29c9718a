// How a connecting client learns from a knock message that the device will not have it. The connect reads the
// flags that are left in the session. Runs on the receive thread, under gSessionLock.
#pragma once

#include "session/session_record.h"
#include "transport/received.h"

namespace pelx {

/// Whether the message says that the device is full, or that it does not listen on the port.
bool carriesRefusal(const Received& packet);

/// Whether the header says that the device is full. If so, that is noted in this flag of the session.
/// `message` names the packet in the log.
bool noteFullDevice(SESSION_INFO& session, const Received& packet, const char* message,
                    bool SESSION_INFO::*flag = &SESSION_INFO::bFlagDeviceFullSession);

/// Whether this is a by-port answer that does not accept the port. A refusal is noted in the session.
bool noteRefusedPort(SESSION_INFO& session, const Received& packet);

}  // namespace pelx
