#include "session/packet_session.h"

#include "session/recent_ids.h"
#include "session/send_path.h"

namespace pelx {
namespace {

SESSION_INFO* findSession(const Received& packet, Sender sender, const LongId& longId) {
    if (longId) {
        // A client counts as connected before the device does, and may send at once.
        return __Search_SessionByClientRandomID(
            *longId, sender == Sender::kClient ? SEARCH_NO_STATE : SEARCH_IS_CONNECTED);
    }
    const uint16_t number = packet.header.RLYSessionID;
    if (sender == Sender::kRelay) return __Search_Session_ByRelaySID(packet.source, number, packet.mode);
    if (number != 0) return __Search_SessionByClientRandomID(shortRandomId(number), SEARCH_IS_CONNECTED);
    return __Search_Session(packet.source);
}

}  // namespace

PacketSession::PacketSession(const Received& packet, Sender sender, const LongId& longId)
    : session_(findSession(packet, sender, longId)) {}

bool isLateForClosedSession(Sender sender, const LongId& longId) {
    return sender == Sender::kDevice && longId && CheckRecentClosedClientRandomID(*longId);
}

void followPeer(SESSION_INFO& session, const Received& packet, Sender sender) {
    if (sender != Sender::kRelay) _UpdateSendPathAddres(kPathP2P, session, packet.connection, packet.source);
}

}  // namespace pelx
