// Finds the session that a data, alive or close message belongs to, on the receive thread.
#pragma once

#include <optional>

#include "session/session_table.h"
#include "transport/received.h"

#define LOG_NO_SUCH_SESSION() LOG_W("  [_PELX_thread_UDPrecv] No Such Session, already close?")

namespace pelx {

enum class Sender : uint8_t { kClient, kDevice, kRelay };

/// Nothing for a packet that has no long random ID, and is known by its header or its source.
using LongId = std::optional<ClientRandomID>;

/// Holds gSessionLock for as long as it lives, so that no close comes between finding and acting.
class [[nodiscard]] PacketSession {
public:
    PacketSession(const Received& packet, Sender sender, const LongId& longId);

    /// The same for data and alive messages, which end a handshake whose last message they have overtaken.
    /// Only then is the ControlLock taken, so the caller holds no lock. `message` is for the log.
    PacketSession(const Received& packet, Sender sender, const LongId& longId, const char* message);

    /// Null when the packet is for none of our sessions.
    SESSION_INFO* get() const { return session_; }

private:
    std::optional<Lock> lock_{std::in_place, gSessionLock};
    SESSION_INFO* session_;
};

/// Whether a device is still sending to a session that we have just closed.
bool isLateForClosedSession(Sender sender, const LongId& longId);

/// Sends to where a peer's direct packets come from, since its NAT may move it. Under gSessionLock.
void followPeer(SESSION_INFO& session, const Received& packet, Sender sender);

}  // namespace pelx
