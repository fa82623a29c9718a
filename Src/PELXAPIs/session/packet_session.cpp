#include "session/packet_session.h"

#include "core/core_log.h"
#include "handshake/direct_path.h"
#include "lan/lan_device.h"
#include "session/half_open.h"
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

/// The record whose handshake a packet from this sender would end: never one of the sender's own role.
PRE_SESSION_INFO* awaitingRecord(Sender sender, const ClientRandomID& id) {
    if (sender == Sender::kRelay) return nullptr;
    if (SESSION_INFO* session = __Search_SessionByClientRandomID(id, SEARCH_NO_STATE)) {
        const bool fromOtherRole = session->isDevice() == (sender == Sender::kClient);
        return session->bFlag == kSlotConnecting && fromOtherRole ? session : nullptr;
    }
    return sender == Sender::kClient ? __Search_PreSessionByClientRandomID(id, SEARCH_ON_CONNECTING)
                                     : nullptr;
}

void endHandshake(PRE_SESSION_INFO& record, const Received& packet, const char* message) {
    int32_t sid = -1;
    if (record.sessionType == kHalfOpenRecord) {
        sid = _PELX_P2P_Connection_Check(packet, ClientRandomID(record.sClientRandomID));
    } else if (auto& session = static_cast<SESSION_INFO&>(record); session.isDevice()) {
        _PELX_LAN_Connection_Check(session, packet.connection, packet.source);
    } else {
        _PELX_P2P_Connection_Check_Client(session, packet);
        sid = session.nSIDMapped;
    }
    if (sid >= 0) LOG_D("  [PELX_Handler_MSG_%s] create new session %d", message, sid);
    if (sid < -1) LOG_W("  [PELX_Handler_MSG_%s] No Such Session, error[%d]", message, sid);
}

}  // namespace

PacketSession::PacketSession(const Received& packet, Sender sender, const LongId& longId)
    : session_(findSession(packet, sender, longId)) {}

PacketSession::PacketSession(const Received& packet, Sender sender, const LongId& longId, const char* message)
    : PacketSession(packet, sender, longId) {
    const bool pastHandshake = session_ != nullptr && session_->bFlag != kSlotConnecting;
    // On a TCP stream the packet came through a server, and its connection would become the direct path.
    if (pastHandshake || !longId || packet.overTcp() || awaitingRecord(sender, *longId) == nullptr) return;

    // The task lock comes first, so the session lock must go, and what was found under it is void.
    lock_.reset();
    const ControlLock control;
    lock_.emplace(gSessionLock);
    if (PRE_SESSION_INFO* record = awaitingRecord(sender, *longId)) endHandshake(*record, packet, message);
    session_ = findSession(packet, sender, longId);
}

bool isLateForClosedSession(Sender sender, const LongId& longId) {
    return sender == Sender::kDevice && longId && CheckRecentClosedClientRandomID(*longId);
}

void followPeer(SESSION_INFO& session, const Received& packet, Sender sender) {
    // A peer's packet on a TCP stream came through a server, and a direct path on that stream would put our
    // packets for the peer into the server's connection.
    if (sender == Sender::kRelay || packet.overTcp()) return;
    _UpdateSendPathAddres(kPathP2P, session, packet.connection, packet.source);
}

}  // namespace pelx
