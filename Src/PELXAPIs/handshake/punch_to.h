// The message with which a server tells a client and a device where the other is, and on which both start to
// knock. On the device it opens the half-open record. Runs on the receive thread.
#pragma once

#include "transport/received.h"

PELX_BEGIN_EXPORTS

/// Picks the version by the length.
void PELX_Handler_MSG_P2P_PUNCH_TO(const pelx::Received& packet);

// Under the ControlLock. Version 1 names no random ID, and version 3 adds further public addresses to
// version 2.
void PELX_Handler_MSG_P2P_PUNCH_TO1(const pelx::Received& packet);
void PELX_Handler_MSG_P2P_PUNCH_TO2(int32_t nVersion, const pelx::Received& packet);

PELX_END_EXPORTS
