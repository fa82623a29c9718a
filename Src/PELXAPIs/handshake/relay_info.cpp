// The relay server's information on a session, which both peers get: from then on the session runs through
// that server under the number it gave, on the shared socket or on the TCP stream the information came by.
#include <string>

#include "connect/connect_reports.h"
#include "connect/server_entries.h"
#include "core/core_log.h"
#include "device/device_identity.h"
#include "handshake/relay.h"
#include "session/half_open.h"
#include "session/recent_ids.h"
#include "session/send_path.h"

using namespace pelx;

namespace {

SendPath relayPathOf(const Received& packet) {
    return packet.overTcp() ? kPathTcpRelay : kPathUdpRelay;
}

/// What every form of the information has.
RLY_SESSION_INFO commonPart(const Received& packet) {
    return packet.as<RLY_SESSION_INFO>();
}

/// The session runs through the relay from now on.
void complete(SESSION_INFO& session, const Received& packet) {
    const RLY_SESSION_INFO info = commonPart(packet);
    _ResponseTimeAck(session);
    session.Mode = CONN_MODE_RLY_MODE;
    session.RelaySID = static_cast<uint16_t>(info.SID);
    copyText(session.UID, textOf(info.UID));
    // A channel number beyond the table names no channel, so no counter is reset.
    if (packet.header.ChID < PELX_MAX_CHANNELS) {
        Channel& channel = session.channels[packet.header.ChID];
        channel.RX_Packetcount = 0;
        channel.TX_Packetcount = 0;
    }
    session.cRelayServerProtocolVersion = packet.header.Version;
    SessionTaskCleanNodesWithType(session.sTaskList, SESSION_TASK_DEVICE_SESSION_RECYCLE);
    if (session.isDevice()) {
        _SetSendPath(relayPathOf(packet), session, packet.connection, packet.source);
        _PELX_Update_RemoteWANIP(session, info.ClientAddr);
    } else {
        SendConnectResult(session, PELX_ER_NoERROR, CONN_MODE_RLY_MODE, &packet.source, packet.overTcp());
        _PELX_Update_RemoteWANIP(session, info.DeviceAddr);
    }
}

void answer(const Received& packet, const SESSION_INFO& session) {
    const RLY_SESSION_INFO info = commonPart(packet);
    _PELX_Send_RLY_Session_InfoR(packet.connection, packet.source, info.UID, session.sClientRandomID,
                                 static_cast<uint16_t>(info.SID), session.isDevice());
}

/// The relay path has come up already, by this server or another.
bool relayIsUp(const SESSION_INFO& session, const Received& packet) {
    return packet.overTcp() ? session.eTCPConnectState == TCP_RELAY_CONN_SUCCESS
                            : session.eUDPRelayConnectState == UDP_RELAY_CONN_SUCCESS;
}

/// The client's side of the long forms. False when the session takes no relay.
bool takeAsClient(SESSION_INFO& session, const Received& packet, const RLY_SESSION_INFO3& info) {
    LOG_D("[RLY SINFO2]: This is a client session.");
    if (session.eParellelConnectAbility == PARALLEL_CONNECT_NOT_SUPPORT) {
        LOG_W("[RLY SINFO2]: Parallel connect is not supported.");
        LOG_FAILED_CALL(-TERROR_EACCES);
        return false;
    }
    session.bFlagOnConnect = kConnectHasPath;
    session.PELXVersion = info.DevicePELXVersion;
    session.nRemoteProtocolVersion = static_cast<uint8_t>(info.DeviceProtocolVersion);
    if (packet.holds<RLY_SESSION_INFO3>()) session.NatType = static_cast<uint8_t>(info.DeviceNAT);
    _SetSendPath(relayPathOf(packet), session, packet.connection, packet.source);
    if (packet.overTcp()) {
        if (session.eTCPConnectState == TCP_RELAY_SESSION_INFO_REQUEST_CHOSEN) {
            session.eTCPConnectState = TCP_RELAY_CONN_SUCCESS;
            session.nPassedMs = 0;
        }
        _UpdateTcpServerRelaySuccessStatus(session, packet.source);
    } else {
        if (session.eUDPRelayConnectState == UDP_RELAY_SESSION_INFO_REQUEST_CHOSEN)
            session.eUDPRelayConnectState = UDP_RELAY_CONN_SUCCESS;
        _UpdateUdpServerRelaySuccessStatus(session, packet.source);
    }
    _PELX_Update_RemoteWANIP(session, info.DeviceAddr);
    return true;
}

void learnClient(SESSION_INFO& session, const Received& packet, const RLY_SESSION_INFO3& info) {
    session.bPartialEncryptionCapability = packet.senderTakesPartlyScrambled();
    session.PELXVersion = info.ClientPELXVersion;
    session.nRemoteProtocolVersion = static_cast<uint8_t>(info.ClientProtocolVersion);
    _PELX_Update_RemoteWANIP(session, info.ClientAddr);
}

void takeConnecting(SESSION_INFO& session, const Received& packet, const RLY_SESSION_INFO3& info) {
    if (relayIsUp(session, packet)) {
        LOG_W("[RLY SINFO2]:  UID[%.20s] relay path has already been connected!", info.UID);
        LOG_FAILED_CALL(-TERROR_EAGAIN);
        return;
    }
    if (!session.isDevice()) {
        if (!takeAsClient(session, packet, info)) return;
        complete(session, packet);
        answer(packet, session);
        return;
    }
    LOG_D("[RLY SINFO2]: This is a device session.");
    if (packet.holds<RLY_SESSION_INFO3>()) session.NatType = static_cast<uint8_t>(info.ClientNAT);
    learnClient(session, packet, info);
    complete(session, packet);
}

/// A device's half-open handshake becomes a session. Without a free slot the record keeps its recycling
/// task, so that it is freed all the same.
void promote(PRE_SESSION_INFO& record, const Received& packet, const RLY_SESSION_INFO3& info) {
    if (packet.holds<RLY_SESSION_INFO3>()) record.NatType = static_cast<uint8_t>(info.ClientNAT);
    SESSION_INFO* session = promoteHalfOpen(record);
    if (session == nullptr) {
        LOG_W("[RLY SINFO2]: Exceed max session RadomID");
        LOG_FAILED_CALL(-TERROR_EXFULL);
        return;
    }
    session->isDeviceUseAuthKey = deviceHasKey();
    learnClient(*session, packet, info);
    if (!packet.overTcp()) session->eUDPRelayConnectState = UDP_RELAY_CONN_SUCCESS;
    complete(*session, packet);
}

}  // namespace

void PELX_Handler_MSG_RLY_SESSION_INFO(const Received& packet) {
    if (packet.holds<RLY_SESSION_INFO2>()) {
        PELX_Handler_MSG_RLY_SESSION_INFO2(packet);
    } else {
        PELX_Handler_MSG_RLY_SESSION_INFO1(packet);
    }
}

void PELX_Handler_MSG_RLY_SESSION_INFO2(const Received& packet) {
    const auto info = packet.as<RLY_SESSION_INFO3>();
    LOG_D("  [_PELX_thread_UDPrecv] MSG = MSG_RLY_SESSION_INFO2, from %s : %d, UID[%.20s], SID[%d]",
          packet.ip, packet.hostPort(), info.UID, static_cast<int32_t>(info.SID));
    const ClientRandomID id = longRandomId(info);
    if (CheckRecentClosedClientRandomID(id)) return;

    const ControlLock lock;
    if (SESSION_INFO* connected = __Search_SessionByClientRandomID(id, SEARCH_IS_CONNECTED)) {
        LOG_W("[RLY SINFO2]: The session [%d] has been connted. RID[%u]", connected->nSIDMapped,
              id.nRandomID);
        LOG_FAILED_CALL(-TERROR_EAGAIN);
        if (!connected->isDevice()) _UpdateUdpServerRelaySuccessStatus(*connected, packet.source);
        answer(packet, *connected);
    } else if (SESSION_INFO* connecting = __Search_SessionByClientRandomID(id, SEARCH_ON_CONNECTING)) {
        takeConnecting(*connecting, packet, info);
    } else if (PRE_SESSION_INFO* record = __Search_PreSessionByClientRandomID(id, SEARCH_ON_CONNECTING)) {
        promote(*record, packet, info);
    } else {
        LOG_W("[RLY SINFO2]: The incomming RID %u is not valid.", id.nRandomID);
        LOG_FAILED_CALL(-TERROR_EINVAL);
    }
}

void PELX_Handler_MSG_RLY_SESSION_INFO1(const Received& packet) {
    const RLY_SESSION_INFO info = commonPart(packet);
    LOG_D("  [_PELX_thread_UDPrecv] MSG = MSG_RLY_SESSION_INFO, from %s : %d, UID[%.20s], SID[%d]", packet.ip,
          packet.hostPort(), info.UID, static_cast<int32_t>(info.SID));
    const ControlLock lock;
    if (const SESSION_INFO* known =
            __Search_Session_ByRelaySID(packet.source, static_cast<uint16_t>(info.SID), packet.mode)) {
        LOG_W("[RLY SINFO1]: The session [%d] has been connted. Rly SID[%d]", known->nSIDMapped,
              static_cast<int32_t>(info.SID));
        LOG_FAILED_CALL(-TERROR_EAGAIN);
        return;
    }
    char uid[PELX_UID_LENGTH +
             1];  // not a std::string: the receive thread could not report its lack of memory
    copyText(uid, textOf(info.UID));
    SESSION_INFO* session = __Search_OnConnectSessionByUID(uid);
    if (session == nullptr) {
        LOG_W("[RLY SINFO1]: The incoming UID [%s] is not a valid ID.", uid);
        LOG_FAILED_CALL(-TERROR_EINVAL);
        return;
    }
    if (session->isDevice()) {
        LOG_D("[RLY SINFO1]: This is a device session.");
        session->bPartialEncryptionCapability = packet.senderTakesPartlyScrambled();
        if (packet.overTcp()) {
            session->eTCPConnectState = TCP_RELAY_CONN_SUCCESS;
        } else {
            session->eUDPRelayConnectState = UDP_RELAY_CONN_SUCCESS;
        }
    } else {
        LOG_D("[RLY SINFO1]: This is a client session.");
        session->bFlagOnConnect = kConnectHasPath;
        LOG_D("[RLY SINFO1]:  SID[%d], UDPState[%d]", session->nSIDMapped, session->eUDPRelayConnectState);
        if (packet.overTcp()) {
            if (session->eTCPConnectState != TCP_RELAY_SESSION_INFO_REQUEST_CHOSEN) {
                LOG_W("[RLY SINFO1]: The tcp relay state [%d] is wrong.", session->eTCPConnectState);
                LOG_FAILED_CALL(-TERROR_EBADMSG);
                return;
            }
            session->nPassedMs = 0;
            session->eTCPConnectState = TCP_RELAY_CONN_SUCCESS;
            _UpdateTcpServerRelaySuccessStatus(*session, packet.source);
        } else {
            if (session->eUDPRelayConnectState != UDP_RELAY_SESSION_INFO_REQUEST_CHOSEN) {
                LOG_W("[RLY SINFO1]: The udp relay state [%d] is wrong.", session->eUDPRelayConnectState);
                LOG_FAILED_CALL(-TERROR_EBADMSG);
                return;
            }
            session->eUDPRelayConnectState = UDP_RELAY_CONN_SUCCESS;
            _UpdateUdpServerRelaySuccessStatus(*session, packet.source);
        }
    }
    // This form names no random ID: the relay's number and address alone find the session from now on.
    RandomIDValueUpdate(&session->sClientRandomID, RANDOM_ID_16_BYTES, 0, 0);
    if (!session->isDevice()) _SetSendPath(relayPathOf(packet), *session, packet.connection, packet.source);
    complete(*session, packet);
}
