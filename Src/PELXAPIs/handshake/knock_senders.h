// Writes the three messages with which two peers open a direct path: the knock, its answer (knock-R) and the
// answer to that (knock-RR). Any thread may send, holding gSessionLock. A failed send is not reported.
#pragma once

#include <optional>

#include "session/session_record.h"
#include "wire/knock_messages.h"

namespace pelx {

/// The path version that selects the short forms, which carry only 16 bits of the random ID.
inline constexpr uint8_t kShortFormVersion = 0;

/// Who sends, and for which session.
struct Knocker {
    const char* uid;  ///< The device's; it needs no terminator.
    ClientRandomID id;
    uint8_t version = kParallelPathVersion;  ///< Below kParallelPathVersion the short form is sent.
    bool isDevice = false;
    uint16_t port = 0;  ///< The PELX port that a client asks for. A device sends none.

    /// A device whose last slot went to this very session must not tell its client that it is full.
    bool hasSlot = false;

    /// Set by a device that answers with a by-port message.
    std::optional<KnockResult> result{};

    static Knocker of(const PRE_SESSION_INFO& record, uint8_t version) {
        return {record.UID,        record.sClientRandomID, version,
                record.isDevice(), record.nPELXPort,       record.sessionType == kTableRecord};
    }
};

}  // namespace pelx

PELX_BEGIN_EXPORTS

/// On the shared socket. bLanMode marks a knock that follows the answer to a LAN search.
void _PELX_Send_Knock(const pelx_ip_addr& to, const pelx::Knocker& knocker, bool bLanMode);

/// The knock at a predicted port, on the shared socket when the connection is null. A client's is always a
/// by-port knock, and a device's never tells that it is full, so this one needs no lock.
void _PELX_Send_Knock_WithRandomID(TConnection* connection, const pelx_ip_addr& to,
                                   const pelx::Knocker& knocker);

void _PELX_Send_Knock_R(TConnection* connection, const pelx_ip_addr& to, const pelx::Knocker& knocker);

/// Echoes the PacketCount of the knock-R. `noFreeSession` tells the client that it did not get a session.
void _PELX_Send_Knock_RR(TConnection* connection, const pelx_ip_addr& to, const pelx::Knocker& knocker,
                         uint16_t packetCount, bool noFreeSession);

PELX_END_EXPORTS
