// The peer's alive and close messages as they arrive, on the receive thread.
#include "core/core_log.h"
#include "session/packet_session.h"
#include "session/send_path.h"
#include "session/session_end.h"
#include "session/session_messages.h"
#include "wire/session_messages.h"

using namespace pelx;

namespace {

void logArrival(const Received& packet, const char* name) {
    LOG_D("  [_PELX_thread_UDPrecv] MSG = %s, from %s : %d", name, packet.ip, packet.hostPort());
}

bool announcesLongId(const Received& packet) {
    return (packet.header.Flag2 & kFlag2LongRandomId) != 0;
}

bool hasShortId(const Received& packet) {
    return !announcesLongId(packet) && packet.header.RLYSessionID != 0;
}

/// False when the body is too short for the ID that the header announces.
template <class Body>
bool readLongId(const Received& packet, LongId& id) {
    if (!announcesLongId(packet)) return true;
    if (!packet.holds<Body>()) {
        LOG_NOT_ENOUGH_CONTENT();
        return false;
    }
    id = longRandomId(packet.as<Body>());
    return true;
}

void receiveAlive(const Received& packet, const char* name, Sender sender) {
    LongId longId;
    if (!readLongId<P2P_SESSION_ALIVE>(packet, longId) || isLateForClosedSession(sender, longId)) return;
    if (sender != Sender::kRelay && hasShortId(packet)) {
        LOG_D("Search Alive SID by random ID[%d]", packet.header.RLYSessionID);
    }

    const PacketSession found(packet, sender, longId, name);
    SESSION_INFO* session = found.get();
    if (session == nullptr && sender == Sender::kClient && hasShortId(packet)) {
        session = __Search_Session(packet.source);
    }
    if (session == nullptr) {
        LOG_NO_SUCH_SESSION();
        return;
    }

    session->AliveTimeoutCnt = 0;
    followPeer(*session, packet, sender);
    if (sender == Sender::kClient) _ResponseTimeAck(*session);
    if (sender == Sender::kDevice) session->bGotResposeOfRemote = true;
}

/// The session as it was when the close arrived.
struct CloseTarget {
    SessionKey key{-1, 0};
    SlotState state = kSlotFree;
};

CloseTarget findCloseTarget(const Received& packet, Sender sender, const LongId& longId) {
    const PacketSession found(packet, sender, longId);
    const SESSION_INFO* session = found.get();
    return session != nullptr ? CloseTarget{SessionKey::of(*session), session->bFlag} : CloseTarget{};
}

void receiveDirectClose(const Received& packet, const char* name, Sender sender) {
    logArrival(packet, name);
    LongId longId;
    if (!readLongId<P2P_SESSION_CLOSE>(packet, longId)) return;

    const CloseTarget target = findCloseTarget(packet, sender, longId);
    if (hasShortId(packet)) {
        const int shortId = packet.header.RLYSessionID;
        if (sender == Sender::kClient) {
            LOG_D("Search Close SID by random ID[%d]", shortId);
        } else {
            LOG_D("[MSG_P2P_CLOSE_D2C] Search Close SID by random ID[%d], SID[%d]", shortId, target.key.sid);
        }
    }

    if (target.state == kSlotFree) {
        LOG_NO_SUCH_SESSION();
    } else if (target.state != kSlotConnected) {
        LOG_D("[%s] Session not connected[%d]", name, target.state);
    } else {
        __RemoteSiteClose_Session(target.key);
    }
}

void receiveRelayedClose(const Received& packet, const char* name) {
    // Here the length tells the form, whatever the flag says.
    LongId longId;
    if (packet.body.size() == sizeof(RLY_SESSION_CLOSE))
        longId = longRandomId(packet.as<RLY_SESSION_CLOSE>());

    const CloseTarget target = findCloseTarget(packet, Sender::kRelay, longId);
    if (longId) {
        LOG_D(
            "  [_PELX_thread_UDPrecv] MSG = %s, from %s : %d, RLYSessionID[%d], ClientRandomID[%d], SID[%d]",
            name, packet.ip, packet.hostPort(), packet.header.RLYSessionID,
            static_cast<int32_t>(longId->nRandomID), target.key.sid);
    } else {
        LOG_D("  [_PELX_thread_UDPrecv] MSG = %s, from %s : %d, RLYSessionID[%d], SID[%d]", name, packet.ip,
              packet.hostPort(), packet.header.RLYSessionID, target.key.sid);
    }

    if (target.state == kSlotFree) {
        LOG_NO_SUCH_SESSION();
    } else {
        __RemoteSiteClose_Session(target.key);
    }
}

}  // namespace

void PELX_Handler_MSG_P2P_ALIVE_C2D(const Received& packet) {
    logArrival(packet, "MSG_P2P_ALIVE_C2D");
    receiveAlive(packet, "P2P_ALIVE_C2D", Sender::kClient);
}

void PELX_Handler_MSG_P2P_ALIVE_D2C(const Received& packet) {
    logArrival(packet, "MSG_P2P_ALIVE_D2C");
    receiveAlive(packet, "P2P_ALIVE_D2C", Sender::kDevice);
}

void PELX_Handler_MSG_RLY_ALIVE_S2D(const Received& packet) {
    if (announcesLongId(packet)) {
        LOG_D("  [_PELX_thread_UDPrecv] MSG = MSG_RLY_ALIVE_S2D, from %s : %d RandomID[%u]", packet.ip,
              packet.hostPort(), packet.as<P2P_SESSION_ALIVE>().ClientRandomID);
    } else {
        logArrival(packet, "MSG_RLY_ALIVE_S2D");
    }
    receiveAlive(packet, "RLY_ALIVE_S2D", Sender::kRelay);
}

void PELX_Handler_MSG_RLY_ALIVE_S2C(const Received& packet) {
    logArrival(packet, "MSG_RLY_ALIVE_S2C");
    receiveAlive(packet, "RLY_ALIVE_S2C", Sender::kRelay);
}

void PELX_Handler_MSG_P2P_CLOSE_C2D(const Received& packet) {
    receiveDirectClose(packet, "MSG_P2P_CLOSE_C2D", Sender::kClient);
}

void PELX_Handler_MSG_P2P_CLOSE_D2C(const Received& packet) {
    receiveDirectClose(packet, "MSG_P2P_CLOSE_D2C", Sender::kDevice);
}

void PELX_Handler_MSG_RLY_CLOSE_S2D(const Received& packet) {
    receiveRelayedClose(packet, "MSG_RLY_CLOSE_S2D");
}

void PELX_Handler_MSG_RLY_CLOSE_S2C(const Received& packet) {
    receiveRelayedClose(packet, "MSG_RLY_CLOSE_S2C");
}
