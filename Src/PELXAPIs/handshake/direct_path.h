// Ends a handshake: gives a half-open record its session, and makes the address that the peer was heard from
// the session's path. Runs on the receive thread, under the ControlLock.
#pragma once

#include "session/session_record.h"
#include "transport/received.h"

namespace pelx {

/// What showed that packets pass both ways.
enum class PathProof : uint8_t {
    kKnockR,
    kShortKnockR,
    kKnockRR,
    kShortKnockRR,
    kClientTraffic,
    kDeviceTraffic
};

/// The packet's source becomes the LAN path when it is a private address, and else the P2P path.
/// A connecting session is connected by it.
void establishPath(SESSION_INFO& session, const Received& packet, PathProof proof);

struct Admission {
    SESSION_INFO* session = nullptr;  ///< Still connecting. Null when the record stays half-open.
    bool noFreeSession = false;       ///< Or else nobody listens on the record's port.
};

/// The one way from a knock or early traffic to a session. A session on a port that nobody listens on would
/// never reach the application, which alone can free its slot.
Admission admitHalfOpen(PRE_SESSION_INFO& record, PathProof proof);

}  // namespace pelx

PELX_BEGIN_EXPORTS

// A peer's data or alive message can overtake its knock-RR, and then stands in for it.

/// On the device. The new session's SID; -1 without a half-open record that may become one, or
/// PELX_ER_DEVICE_EXCEED_MAX_SESSION.
int32_t _PELX_P2P_Connection_Check(const pelx::Received& packet, const ClientRandomID& id);

/// On the client, for a session that is still connecting.
void _PELX_P2P_Connection_Check_Client(SESSION_INFO& session, const pelx::Received& packet);

PELX_END_EXPORTS
