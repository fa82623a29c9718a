// A client's relay requests as its servers answer them: refused, in progress or ready. An answer only sets
// flags and states; the connect's driver and its relay tasks act on them.
#include <string>

#include "connect/server_entries.h"
#include "core/core_log.h"
#include "handshake/relay.h"
#include "session/recent_ids.h"
#include "session/send_path.h"
#include "session/session_table.h"

using namespace pelx;

namespace {

/// What a refusal of either form tells about the device, in the words of the log.
struct Refusal {
    int32_t result;
    const char* text;
    bool SESSION_INFO::*flag;  ///< Null when nothing is noted.
};

constexpr Refusal kRefusals[] = {
    {kRelayDeviceRefused, "Result = 0xFFFFFFFF: D refuse", &SESSION_INFO::bFlagDeviceFullSession},
    {kRelayServerRefused, "Result = 0xFFFFFFFE: S refuse", nullptr},
    {kRelayNoSuchDevice, "Result = 0xFFFFFFFD: No such device with that UID", nullptr},
    {kRelayDeviceBusy, "Result = 0xFFFFFFFC: This device is on RLY requesting by others client", nullptr},
    {kRelayNotForThisDevice, "Result = 0xFFFFFFFB: This device not support RLY on server",
     &SESSION_INFO::bFlagDeviceNoRelay},
    {kRelayDeviceMultiLogin, "Result = 0xFFFFFFFA: This device multi-login", nullptr},
};

/// Notes a refusal that both forms know. False for any other result.
bool noteRefusal(SESSION_INFO& session, int32_t result) {
    for (const Refusal& refusal : kRefusals) {
        if (refusal.result != result) continue;
        LOG_W("  [_PELX_thread_UDPrecv] %s", refusal.text);
        if (refusal.flag != nullptr) session.*refusal.flag = true;
        return true;
    }
    return false;
}

/// The results that only the long form knows.
void noteLongFormResult(SESSION_INFO& session, const RLY_REQUEST_R2& answer) {
    switch (answer.Result) {
        case kRelayDeviceAsleep:
            LOG_W("  [_PELX_thread_UDPrecv] Result = 0xFFFFFFF8: This device might be in sleep mode");
            break;
        case kRelayPortRejected:
            LOG_W("  [_PELX_thread_UDPrecv] Result = 0xFFFFFFF7: ByPort reject");
            session.bFlagByPortRejected = true;
            break;
        case kRelayWrongKey:
            LOG_W("  [_PELX_thread_UDPrecv] Result = 0xFFFFFFEA: authenticate fail by wrong key reject");
            session.bFlagAuthenticationResult = kAuthWrongKey;
            break;
        case kRelayAuthNotSupported:
            LOG_W("  [_PELX_thread_UDPrecv] Result = 0xFFFFFFE9: old version not support authenticate");
            break;
        default:
            LOG_W("  [_PELX_thread_UDPrecv] Result = %X: unsupport message type from Server", answer.Result);
    }
}

bool isWaitingForRelay(const SESSION_INFO& session) {
    return session.eUDPRelayConnectState == UDP_RELAY_REQUEST_START ||
           session.eUDPRelayConnectState == UDP_RELAY_REQUEST_INPROGRESS;
}

void takeReady(SESSION_INFO& session, const Received& packet) {
    if (packet.overTcp()) {
        _UpdateTcpServerRelayRequestRStatus(session, packet.source, kRelayReady);
        return;
    }
    if (session.bFlagOnConnect == kConnectRunning) {
        _ResponseTimeAck(session);
        if (isWaitingForRelay(session))
            session.bPartialEncryptionCapability = packet.senderTakesPartlyScrambled();
    }
    _UpdateUdpServerRelayRequestRStatus(session, packet.source, kRelayReady);
}

void takeInProgress(SESSION_INFO& session, const Received& packet, const RLY_REQUEST_R2& answer) {
    LOG_W(
        "  [_PELX_thread_UDPrecv] Result = 0xFFFFFFF9: Server receive the relay request UID[%.20s] "
        "randomID[%u]",
        answer.UID, answer.ClientRandomID);
    session.bPartialEncryptionCapability = packet.senderTakesPartlyScrambled();
    if (packet.overTcp()) {
        _UpdateTcpServerRelayRequestRStatus(session, packet.source, kRelayInProgress);
        return;
    }
    if (session.eUDPRelayConnectState == UDP_RELAY_REQUEST_START)
        session.eUDPRelayConnectState = UDP_RELAY_REQUEST_INPROGRESS;
    _UpdateUdpServerRelayRequestRStatus(session, packet.source, kRelayInProgress);
}

/// Whether the answer is for a session that can still use it.
bool mayTake(const SESSION_INFO& session, const RLY_REQUEST_R2& answer) {
    if (session.hasEnded()) {
        LOG_W(
            "  [_PELX_thread_UDPrecv] MSG = MSG_RLY_REQUEST_R2 UID[%.20s] the session is timeout or closed "
            "by "
            "remote [%d]",
            answer.UID, SlotState(session.bFlag));
        return false;
    }
    if (session.eParellelConnectAbility == PARALLEL_CONNECT_NOT_SUPPORT && session.bFlag == kSlotConnected) {
        LOG_W(
            "  [_PELX_thread_UDPrecv] MSG = MSG_RLY_REQUEST_R2 UID[%.20s] parallel connection is not "
            "supported and the session has been connected!",
            answer.UID);
        return false;
    }
    return true;
}

}  // namespace

void PELX_Handler_MSG_RLY_REQUEST_R(const Received& packet) {
    if (packet.holds<RLY_REQUEST_R2>()) {
        PELX_Handler_MSG_RLY_REQUEST_R2(packet);
    } else {
        PELX_Handler_MSG_RLY_REQUEST_R1(packet);
    }
}

void PELX_Handler_MSG_RLY_REQUEST_R2(const Received& packet) {
    if (!packet.holds<RLY_REQUEST_R2>()) {
        LOG_E("[%s] Not enough content @%d", __func__, __LINE__);
        return;
    }
    const auto answer = packet.as<RLY_REQUEST_R2>();
    const ClientRandomID id = longRandomId(answer);
    if (CheckRecentClosedClientRandomID(id)) return;

    const ControlLock lock;
    // The server may relay a session that has found another path: it waits for word from us either way.
    if (const SESSION_INFO* connected = __Search_SessionByClientRandomID(id, SEARCH_IS_CONNECTED)) {
        LOG_D("[RLY REQ R2]: This session already connected UID[%.20s]", connected->UID);
        _PELX_Send_RLY_Session_Info_Request(packet.connection, packet.source, connected->UID, id, false,
                                            connected->nConntPathVersion);
    }
    SESSION_INFO* session = __Search_SessionByClientRandomID(id, SEARCH_NO_STATE);
    if (session == nullptr) {
        LOG_W("  [_PELX_thread_UDPrecv] MSG = MSG_RLY_REQUEST_R2 no such session RandomID[%u]", id.nRandomID);
        return;
    }
    if (!mayTake(*session, answer)) return;

    LOG_V("  [_PELX_thread_UDPrecv] MSG = MSG_RLY_REQUEST_R2, from %s:%d", packet.ip, packet.hostPort());
    if (answer.Result == kRelayReady) {
        LOG_V(
            "  [_PELX_thread_UDPrecv] MSG = MSG_RLY_REQUEST_R2, Result=0x0: Ready for RLY, "
            "bFlagOnConnect[%d], "
            "UID[%.20s], RandomID[%u], state[%d]",
            session->bFlagOnConnect, answer.UID, id.nRandomID, session->eUDPRelayConnectState);
        takeReady(*session, packet);
    } else if (answer.Result == kRelayInProgress) {
        takeInProgress(*session, packet, answer);
    } else if (!noteRefusal(*session, answer.Result)) {
        noteLongFormResult(*session, answer);
    }
}

void PELX_Handler_MSG_RLY_REQUEST_R1(const Received& packet) {
    const auto answer = packet.as<RLY_REQUEST_R>();
    char uid[PELX_UID_LENGTH +
             1];  // not a std::string: the receive thread could not report its lack of memory
    copyText(uid, textOf(answer.UID));
    const ControlLock lock;
    SESSION_INFO* session = __Search_OnConnectSessionByUID(uid);
    if (session == nullptr) {
        LOG_W("  [_PELX_thread_UDPrecv] MSG = MSG_RLY_REQUEST_R1 no such session UID[%s]", uid);
        return;
    }
    LOG_V("  [_PELX_thread_UDPrecv] MSG=MSG_RLY_REQUEST_R1, from %s:%d, Result[%X]", packet.ip,
          packet.hostPort(), answer.Result);
    if (answer.Result != kRelayReady) {
        noteRefusal(*session, answer.Result);
        return;
    }
    LOG_V("  [_PELX_thread_UDPrecv] Result = 0x0: Ready for RLY, bFlagOnConnect[%d] eTCPConnectState[%d]",
          session->bFlagOnConnect, session->eTCPConnectState);
    LOG_V("  [_PELX_thread_UDPrecv] Result = 0x0: Ready for RLY, bFlagOnConnect[%d]",
          session->bFlagOnConnect);
    if (packet.overTcp()) {
        session->bPartialEncryptionCapability = packet.senderTakesPartlyScrambled();
        _UpdateTcpServerRelayRequestRStatus(*session, packet.source, kRelayReady);
        return;
    }
    if (session->bFlagOnConnect == kConnectRunning) {
        _ResponseTimeAck(*session);
        session->bPartialEncryptionCapability = packet.senderTakesPartlyScrambled();
    }
    _UpdateUdpServerRelayRequestRStatus(*session, packet.source, kRelayReady);
}
