// The data, alive and close messages that a session sends to its peer, on the calling thread.
#pragma once

#include "session/session_status.h"
#include "wire/header.h"

PELX_BEGIN_EXPORTS

/// Writes a datagram of at most PELX_MAX_PACKET_SIZE bytes, and answers as PELX_Session_Write does. Takes
/// gSessionLock to number the packet, but sends without it.
int32_t _PELX_SendPacket(pelx::SessionKey key, pelx::Bytes data, uint8_t ChID, PELXDataType type);

// Under gSessionLock. The bytes sent, 0 when the send failed, or -1 without a path for the message.
int32_t _PELX_SendAlive(const SESSION_INFO& session);
int32_t _PELX_Send_P2PClose(const SESSION_INFO& session);
int32_t _PELX_Send_RLYClose(const SESSION_INFO& session);

PELX_END_EXPORTS

namespace pelx {

/// The bits of a data packet's Reserved byte that hold its PELXDataType.
inline constexpr uint8_t kDataTypeMask = 0x03;

inline bool isDirect(SendPath path) {
    return path == kPathLan || path == kPathP2P;
}

}  // namespace pelx
