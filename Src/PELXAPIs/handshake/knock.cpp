#include "handshake/knock.h"

#include "core/core_log.h"
#include "handshake/device_refusal.h"
#include "handshake/direct_path.h"
#include "handshake/knock_senders.h"
#include "handshake/short_knock.h"
#include "session/accepted_ports.h"
#include "session/half_open.h"
#include "session/recent_ids.h"
#include "session/send_path.h"

using namespace pelx;

namespace {

using Handler = void (*)(const Received&);

void handleByForm(const Received& packet, Handler longForm, Handler shortForm) {
    // Knocks go between peers. One on a TCP stream came from a server, and an answer or a direct path on
    // that stream would put our packets for the peer into the server's connection.
    if (packet.overTcp()) {
        LOG_W("[%s] knock type[%d] over TCP from [%s:%d], dropped", __func__, packet.header.Type, packet.ip,
              packet.hostPort());
        return;
    }
    const ControlLock lock;
    (packet.holds<P2P_KNOCK2>() ? longForm : shortForm)(packet);
}

/// Whom a message is for: at most one of the two.
struct Addressee {
    SESSION_INFO* session = nullptr;
    PRE_SESSION_INFO* halfOpen = nullptr;
};

Addressee findAddressee(const Received& packet, const char* tag) {
    const ClientRandomID id = longRandomId(packet.as<P2P_KNOCK2>());
    if (CheckRecentClosedClientRandomID(id)) return {};
    if (SESSION_INFO* session = liveSession(id)) return {.session = session};
    if (PRE_SESSION_INFO* record = __Search_PreSessionByClientRandomID(id, SEARCH_ON_CONNECTING)) {
        return {.halfOpen = record};
    }
    LOG_D("[%s]: The random id %u can't be found in the list.", tag, id.nRandomID);
    LOG_FAILED_CALL(-TERROR_EINVAL);
    return {};
}

void learnPeerVersion(PRE_SESSION_INFO& record, const Received& packet) {
    if (packet.holds<P2P_KNOCK_DEVICE2>()) record.PELXVersion = packet.as<P2P_KNOCK_DEVICE2>().PELXVersion;
}

bool isByPort(const Received& packet) {
    return packet.header.Type == MSG_P2P_KNOCK_BY_PORT || packet.header.Type == MSG_P2P_KNOCK_R_BY_PORT;
}

uint16_t portAskedFor(const Received& packet) {
    return isByPort(packet) ? packet.as<P2P_KNOCK_DEVICE>().PELXPort : 0;
}

bool hasPortField(const Received& packet) {
    if (packet.holds<P2P_KNOCK_DEVICE>()) return true;
    LOG_NOT_ENOUGH_CONTENT();
    return false;
}

/// A client keeps to the form that the servers say its device knows.
Knocker answererOf(const PRE_SESSION_INFO& record) {
    return Knocker::of(record, record.isDevice() ? kParallelPathVersion : record.nConntPathVersion);
}

KnockResult resultOf(bool accepted) {
    return accepted ? kKnockAccepted : kKnockRefused;
}

bool takesKnock(SESSION_INFO& session, const Received& packet) {
    if (session.hasKnockedThrough()) {
        LOG_D(
            "[P2P KNOCK 2]: The client/device got knock RR already,but the device/client might not get knock "
            "RR. Sending knock R again.\n");
    }
    if (session.bFlag == kSlotConnected) return true;
    if (session.gaveUpPunching()) {
        LOG_D("[P2P KNOCK 2]: p2p connect state is skip or timeout.");
        LOG_FAILED_CALL(-TERROR_ETIMEDOUT);
        return false;
    }
    if (session.isDevice()) return true;
    if (noteFullDevice(session, packet, "MSG_P2P_KNOCK2")) return false;
    _ResponseTimeTest(session);
    return true;
}

void answerKnock(PRE_SESSION_INFO& record, const Received& packet) {
    learnPeerVersion(record, packet);
    Knocker answerer = answererOf(record);
    if (record.isDevice() && (isByPort(packet) || !is_pelxport_accepted(0))) {
        if (!hasPortField(packet)) return;
        answerer.result = resultOf(is_pelxport_accepted(portAskedFor(packet)));
    }
    _PELX_Send_Knock_R(packet.connection, packet.source, answerer);
}

bool takesKnockR(SESSION_INFO& session, const Received& packet) {
    if (!session.isConnectingClient()) return true;
    if (session.gaveUpPunching()) {
        LOG_W("[P2P KNOCK_R 2]: MSG = MSG_P2P_KNOCK_R2, SID status wrong UID[%.20s]", session.UID);
        LOG_W("[P2P KNOCK_R 2]: Flag[%u] UDPP2PConnectState[%d]", SlotState(session.bFlag),
              session.eUDPP2PConnectState);
        LOG_FAILED_CALL(-TERROR_EBADMSG);
        return false;
    }
    return !noteFullDevice(session, packet, "MSG_P2P_KNOCK_R2", &SESSION_INFO::bFlagDeviceNOTListen) &&
           !noteRefusedPort(session, packet);
}

struct Verdict {
    uint16_t packetCount = 0;
    bool portAccepted = true;
    bool noFreeSession = false;
};

void answerKnockR(const PRE_SESSION_INFO& record, const Received& packet, const Verdict& verdict) {
    Knocker answerer = answererOf(record);
    if (record.isDevice() && isByPort(packet)) {
        answerer.result = resultOf(verdict.portAccepted);
    } else if (record.isDevice() && !is_pelxport_accepted(0)) {
        // A plain knock-RR has no way to say no.
        return;
    }
    _PELX_Send_Knock_RR(packet.connection, packet.source, answerer, verdict.packetCount,
                        verdict.noFreeSession);
}

void acceptKnockR(SESSION_INFO& session, const Received& packet) {
    learnPeerVersion(session, packet);
    if (session.hasKnockedThrough()) {
        LOG_D(
            "[P2P KNOCK_R 2]: The client/device got knock RR already,but the device/client might not get "
            "knock RR. Sending knock RR again.\n");
        LOG_FAILED_CALL(-TERROR_EAGAIN);
    } else {
        session.nPacketCount = packet.header.PacketCount;
        establishPath(session, packet, PathProof::kKnockR);
    }
    answerKnockR(session, packet, {.packetCount = session.nPacketCount});
}

void promoteByKnockR(PRE_SESSION_INFO& record, const Received& packet) {
    if (!hasPortField(packet)) return;
    record.nPELXPort = portAskedFor(packet);
    const Admission admission = admitHalfOpen(record, PathProof::kKnockR);
    if (admission.session != nullptr) {
        acceptKnockR(*admission.session, packet);
    } else {
        learnPeerVersion(record, packet);
        answerKnockR(record, packet,
                     {.portAccepted = admission.noFreeSession, .noFreeSession = admission.noFreeSession});
    }
}

bool takesKnockRR(SESSION_INFO& session, const Received& packet) {
    if (session.hasKnockedThrough()) {
        LOG_D(
            "[P2P KNOCK_RR 2]: The client/device got knock RR already,but the device/client might not get "
            "knock RR. Sending knock RR again.\n");
        LOG_FAILED_CALL(-TERROR_EAGAIN);
        // A client that a knock-R connected repeats its own knock-R until this answer comes.
        if (!carriesRefusal(packet)) session.bGotResposeOfRemote = true;
        return false;
    }
    if (!session.isConnectingClient()) return true;
    if (session.eUDPP2PConnectState != UDP_P2P_CONN_START) {
        LOG_D("  [_PELX_thread_UDPrecv] P2P of RandomID[%u] is connected", session.sClientRandomID.nRandomID);
        return false;
    }
    return !noteFullDevice(session, packet, "MSG_P2P_KNOCK_RR2") && !noteRefusedPort(session, packet);
}

}  // namespace

void PELX_Handler_MSG_P2P_KNOCK2(const Received& packet) {
    const Addressee found = findAddressee(packet, "P2P KNOCK 2");
    if (found.session != nullptr && takesKnock(*found.session, packet)) answerKnock(*found.session, packet);
    if (found.halfOpen != nullptr && (!isByPort(packet) || hasPortField(packet))) {
        found.halfOpen->nPELXPort = portAskedFor(packet);
        answerKnock(*found.halfOpen, packet);
    }
}

void PELX_Handler_MSG_P2P_KNOCK_R2(const Received& packet) {
    const Addressee found = findAddressee(packet, "P2P KNOCK_R 2");
    if (found.session != nullptr && takesKnockR(*found.session, packet)) acceptKnockR(*found.session, packet);
    if (found.halfOpen != nullptr) promoteByKnockR(*found.halfOpen, packet);
}

void PELX_Handler_MSG_P2P_KNOCK_RR2(const Received& packet) {
    const Addressee found = findAddressee(packet, "P2P KNOCK_RR 2");
    SESSION_INFO* session = found.halfOpen != nullptr
                                ? admitHalfOpen(*found.halfOpen, PathProof::kKnockRR).session
                                : found.session;
    if (session == nullptr || !takesKnockRR(*session, packet)) return;
    learnPeerVersion(*session, packet);
    establishPath(*session, packet, PathProof::kKnockRR);
}

void PELX_Handler_MSG_P2P_KNOCK(const Received& packet) {
    handleByForm(packet, PELX_Handler_MSG_P2P_KNOCK2, PELX_Handler_MSG_P2P_KNOCK1);
}

void PELX_Handler_MSG_P2P_KNOCK_R(const Received& packet) {
    handleByForm(packet, PELX_Handler_MSG_P2P_KNOCK_R2, PELX_Handler_MSG_P2P_KNOCK_R1);
}

void PELX_Handler_MSG_P2P_KNOCK_RR(const Received& packet) {
    handleByForm(packet, PELX_Handler_MSG_P2P_KNOCK_RR2, PELX_Handler_MSG_P2P_KNOCK_RR1);
}
