// The knock handshake of older peers, which name a session by its UID, its address or 16 bits of its random
// ID. Runs on the receive thread, under the ControlLock.
#pragma once

#include "session/session_record.h"
#include "transport/received.h"

PELX_BEGIN_EXPORTS

void PELX_Handler_MSG_P2P_KNOCK1(const pelx::Received& packet);
void PELX_Handler_MSG_P2P_KNOCK_R1(const pelx::Received& packet);
void PELX_Handler_MSG_P2P_KNOCK_RR1(const pelx::Received& packet);

/// The connected session with this UID that sends to this address ("Add"), or null.
SESSION_INFO* __Search_SessionByUIDAndAdd(const char* uid, const pelx_ip_addr& address);

PELX_END_EXPORTS
