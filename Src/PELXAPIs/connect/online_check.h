// Whether a device is online, as its P2P servers tell a client over TCP. The call waits on the application's
// thread while "pelx_check_device" connects and asks; the answers arrive on the receive thread.
#pragma once

#include "pelx/core/online.h"
#include "session/session_record.h"
#include "transport/received.h"

PELX_BEGIN_EXPORTS

/// Connects to every server of the session's list, each on its own TCP port. The list is found again under
/// its lock, so the index that the query answered only names it. 0, or the code of the first failure.
int32_t TCPConnectToAllServers(SESSION_INFO& session, int32_t listIndex);

int32_t _PELX_SendCheckDeviceStatus(TConnection* connection, const char* uid, const char* key);

void PELX_Handler_MSG_CHECK_DEVICE_STATUS_R(const pelx::Received& packet);

PELX_END_EXPORTS
