#include "handshake/short_knock.h"

#include "core/core_log.h"
#include "device/device_identity.h"
#include "handshake/device_refusal.h"
#include "handshake/direct_path.h"
#include "handshake/knock_senders.h"
#include "session/accepted_ports.h"
#include "session/recent_ids.h"
#include "session/record_search.h"
#include "session/send_path.h"

using namespace pelx;

namespace {

/// These forms carry no key, and nothing in them shows that a server has checked one.
bool admitsOldClients() {
    if (!deviceHasKey() && is_pelxport_accepted(0)) return true;
    LOG_FAILED_CALL(-TERROR_EACCES);
    return false;
}

Knocker answererOf(const SESSION_INFO& session) {
    Knocker answerer = Knocker::of(session, kShortFormVersion);
    answerer.port = 0;
    return answerer;
}

bool awaitsKnocks(const SESSION_INFO& client) {
    return client.eLANSearchState == LAN_SEARCH_R_RECIEVED ||
           client.eUDPP2PConnectState == UDP_P2P_CONN_START;
}

bool takesKnock(SESSION_INFO& session, const Received& packet) {
    if (session.isDevice()) {
        if (!admitsOldClients()) return false;
        session.sClientRandomID = shortRandomId(packet.as<P2P_KNOCK>().ClientRandomID);
        return true;
    }
    if (!awaitsKnocks(session)) {
        LOG_W("  [_PELX_thread_UDPrecv] MSG = MSG_P2P_KNOCK, status wrong [%d]", session.bFlagOnConnect);
        LOG_FAILED_CALL(-TERROR_EBADMSG);
        return false;
    }
    if (noteFullDevice(session, packet, "MSG_P2P_KNOCK1")) return false;
    session.shortenRandomId();
    _ResponseTimeTest(session);
    return true;
}

/// The session that a knock-R or knock-RR continues, connected or connecting.
SESSION_INFO* findSession(const Received& packet) {
    const auto body = packet.as<P2P_KNOCK>();
    const ClientRandomID id = shortRandomId(body.ClientRandomID);
    // Without an ID only the address tells a repeat from a new client.
    SESSION_INFO* connected = id.nRandomID != 0 ? __Search_SessionByClientRandomID(id, SEARCH_IS_CONNECTED)
                                                : __Search_SessionByUIDAndAdd(body.UID, packet.source);
    return connected != nullptr ? connected : __Search_OnConnectSessionByUID(body.UID);
}

/// An old punch-to leaves no record on the device, so its client's answer is the first that it keeps.
void openSession(const Received& packet, PathProof proof, const char* tag) {
    const auto body = packet.as<P2P_KNOCK>();
    if (!isOwnUid(body.UID)) {
        LOG_W("[%s]: Cannot fine UID %.20s", tag, body.UID);
        LOG_FAILED_CALL(-TERROR_EINVAL);
        return;
    }
    const ClientRandomID id = shortRandomId(body.ClientRandomID);
    if (CheckRecentClosedClientRandomID(id) || !admitsOldClients()) return;

    SESSION_INFO* session = __Get_Free_Session();
    if (session == nullptr) {
        LOG_W("[%s]: Exceed max session.", tag);
        LOG_FAILED_CALL(-TERROR_EXFULL);
        return;
    }
    session->character = CHARA_PELX_DEVICE;
    session->sClientRandomID = id;
    storeUid(session->UID, body.UID);
    establishPath(*session, packet, proof);
}

bool takesKnockR(SESSION_INFO& connecting, const Received& packet) {
    if (connecting.isDevice()) return admitsOldClients();
    if (connecting.bFlagOnConnect == kConnectIdle || !awaitsKnocks(connecting)) {
        LOG_W("  [_PELX_thread_UDPrecv] MSG = MSG_P2P_KNOCK_R, status wrong [%d]-[%d]",
              connecting.bFlagOnConnect, connecting.eUDPP2PConnectState);
        LOG_FAILED_CALL(-TERROR_EBADMSG);
        return false;
    }
    if (noteFullDevice(connecting, packet, "MSG_P2P_KNOCK_R1")) return false;
    connecting.shortenRandomId();
    return true;
}

bool takesKnockRR(SESSION_INFO& connecting, const Received& packet) {
    if (connecting.isDevice()) return admitsOldClients();
    if (noteFullDevice(connecting, packet, "MSG_P2P_KNOCK_RR1")) return false;
    if (connecting.sClientRandomID.isLong()) {
        connecting.sClientRandomID = shortRandomId(packet.as<P2P_KNOCK>().ClientRandomID);
    }
    return true;
}

}  // namespace

SESSION_INFO* __Search_SessionByUIDAndAdd(const char* uid, const pelx_ip_addr& address) {
    return firstRecord(sessions(), [&](const SESSION_INFO& session) {
        return session.bFlag == kSlotConnected && session.remote == address && sameUid(session.UID, uid);
    });
}

void PELX_Handler_MSG_P2P_KNOCK1(const Received& packet) {
    const auto body = packet.as<P2P_KNOCK>();
    SESSION_INFO* session = __Search_SessionByUIDAndAdd(body.UID, packet.source);
    if (session != nullptr) {
        LOG_D(
            "[P2P KNOCK 1]: The client/device got knock RR already,but the device/client might not get knock "
            "RR. Sending knock R again.\n");
    } else {
        session = __Search_OnConnectSessionByUID(body.UID);
        if (session == nullptr) {
            LOG_W("[P2P KNOCK 1]: The incoming UID [%.20s] is not vaild.", body.UID);
            LOG_FAILED_CALL(-TERROR_EINVAL);
            return;
        }
        if (!takesKnock(*session, packet)) return;
    }
    _PELX_Send_Knock_R(packet.connection, packet.source, answererOf(*session));
}

void PELX_Handler_MSG_P2P_KNOCK_R1(const Received& packet) {
    SESSION_INFO* session = findSession(packet);
    if (session == nullptr) {
        openSession(packet, PathProof::kShortKnockR, "P2P KNOCK_R 1");
        return;
    }
    if (session->bFlag == kSlotConnecting) {
        if (!takesKnockR(*session, packet)) return;
        session->nPacketCount = packet.header.PacketCount;
    }
    if (!session->hasKnockedThrough()) establishPath(*session, packet, PathProof::kShortKnockR);
    _PELX_Send_Knock_RR(packet.connection, packet.source, answererOf(*session), session->nPacketCount, false);
}

void PELX_Handler_MSG_P2P_KNOCK_RR1(const Received& packet) {
    SESSION_INFO* session = findSession(packet);
    if (session == nullptr) {
        openSession(packet, PathProof::kShortKnockRR, "P2P KNOCK_RR 1");
    } else if (session->hasKnockedThrough()) {
        LOG_FAILED_CALL(-TERROR_EAGAIN);
        if (!carriesRefusal(packet)) session->bGotResposeOfRemote = true;
    } else if (session->bFlag == kSlotConnected || takesKnockRR(*session, packet)) {
        establishPath(*session, packet, PathProof::kShortKnockRR);
    }
}
