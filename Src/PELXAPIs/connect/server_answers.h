// What the P2P servers tell a connecting client about its device, handled on the receive thread. An answer
// names only the device, so it counts for every session that is connecting to it.
#pragma once

#include "session/session_table.h"
#include "transport/received.h"

PELX_BEGIN_EXPORTS

/// For all three types of precheck answer.
void PELX_Handler_MSG_P2P_PRECHECK1_R(const pelx::Received& packet);

void PELX_Handler_MSG_NO_TCP_SUPPORT(const pelx::Received& packet);
void PELX_Handler_MSG_DEVICE_NOT_LOGIN(const pelx::Received& packet);

/// Picks one of the next two by the body's length.
void PELX_Handler_MSG_DEVICE_IS_SLEEP(const pelx::Received& packet);
void PELX_Handler_MSG_DEVICE_IS_SLEEP1(const pelx::Received& packet);
void PELX_Handler_MSG_DEVICE_IS_SLEEP2(const pelx::Received& packet);

PELX_END_EXPORTS

namespace pelx {

/// The caller holds gSessionLock.
inline bool isConnectingTo(const SESSION_INFO& session, const char* uid) {
    return session.bFlag == kSlotConnecting && !session.isDevice() && session.UID[0] != '\0' &&
           sameUid(session.UID, uid);
}

/// The connect to the UID whose own TCP connection to a server carried the packet: over TCP an answer
/// concerns what that connect asked, and no other. Null over UDP, or when no connect holds the connection.
/// The caller holds gSessionLock.
SESSION_INFO* connectOnItsConnection(const Received& packet, const char* uid);

}  // namespace pelx
