#include "handshake/direct_path.h"

#include "connect/connect_option.h"
#include "connect/connect_reports.h"
#include "core/core_log.h"
#include "device/device_identity.h"
#include "handshake/try_port_task.h"
#include "lan/lan_client.h"
#include "session/accepted_ports.h"
#include "session/half_open.h"
#include "session/send_path.h"

using namespace pelx;

namespace {

struct ProofRules {
    const char* tag;  ///< For the log; the short forms have none.
    bool endsTiming;
    bool leavesRelay;
    bool isLastWord;  ///< The peer has its path too, so we need not knock again.
};

/// Indexed by PathProof.
constexpr ProofRules kRules[] = {
    {.tag = "P2P KNOCK_R 2", .endsTiming = false, .leavesRelay = false, .isLastWord = false},
    {.tag = nullptr, .endsTiming = true, .leavesRelay = true, .isLastWord = false},
    {.tag = "P2P KNOCK_RR 2", .endsTiming = true, .leavesRelay = true, .isLastWord = true},
    {.tag = nullptr, .endsTiming = true, .leavesRelay = true, .isLastWord = true},
    {.tag = "P2P KNOCK_RR 2", .endsTiming = false, .leavesRelay = true, .isLastWord = false},
    {.tag = "P2P Check_Client", .endsTiming = true, .leavesRelay = true, .isLastWord = false},
};

const ProofRules& rulesOf(PathProof proof) {
    return kRules[static_cast<size_t>(proof)];
}

void learnFromHeader(SESSION_INFO& session, const Received& packet) {
    // A session that already runs on another path keeps counting: its peer tells losses by these numbers.
    if (session.bFlag == kSlotConnecting && packet.header.ChID < PELX_MAX_CHANNELS) {
        Channel& channel = session.channels[packet.header.ChID];
        channel.TX_Packetcount = 0;
        channel.RX_Packetcount = 0;
    }
    session.nRemoteProtocolVersion = packet.header.Version;
    session.bPartialEncryptionCapability = packet.senderTakesPartlyScrambled();
}

void takeSourceAsPath(SESSION_INFO& session, const Received& packet, const char* tag) {
    const bool onLan = !gsConnectOption.IsNotToCheckLanIpforP2P && IsPrivateIP(packet.ip);
    session.Mode = onLan ? CONN_MODE_LAN_MODE : CONN_MODE_P2P_MODE;
    _SetSendPath(onLan ? kPathLan : kPathP2P, session, packet.connection, packet.source);
    if (onLan) session.eLANSearchState = LAN_SEARCH_CONNECT_SUCCESS;
    session.eUDPP2PConnectState = UDP_P2P_CONN_SUCCES;
    if (tag != nullptr) LOG_D("[%s]: Now %s mode is established.", tag, onLan ? "LAN" : "P2P");
}

}  // namespace

void pelx::establishPath(SESSION_INFO& session, const Received& packet, PathProof proof) {
    const ProofRules& rules = rulesOf(proof);
    if (rules.endsTiming) _ResponseTimeAck(session);
    if (rules.leavesRelay) session.RelaySID = 0;
    if (rules.isLastWord) session.bGotResposeOfRemote = true;

    learnFromHeader(session, packet);
    takeSourceAsPath(session, packet, rules.tag);

    if (session.isDevice()) {
        SessionTaskCleanNodesWithType(session.sTaskList, SESSION_TASK_DEVICE_SESSION_RECYCLE);
    } else {
        session.bFlagOnConnect = kConnectHasPath;
        SendConnectResult(session, PELX_ER_NoERROR, session.Mode, nullptr, false);
    }
    // Its path is found: the extra socket that it came on, if any, is held by the path itself.
    PELX_TryPortReleaseNode(gTryPortInterface, &session.sClientRandomID);
}

Admission pelx::admitHalfOpen(PRE_SESSION_INFO& record, PathProof proof) {
    if (!is_pelxport_accepted(record.nPELXPort)) {
        LOG_FAILED_CALL(-TERROR_EACCES);
        return {};
    }
    const char* tag = rulesOf(proof).tag;
    SESSION_INFO* session = promoteHalfOpen(record);
    if (session == nullptr) {
        LOG_W("[%s]: Exceed max session RadomID", tag);
        LOG_FAILED_CALL(-TERROR_EXFULL);
        return {.noFreeSession = true};
    }
    LOG_D("[%s]: Copy gPreSessionInfo to gSessionInfo and clean gPreSessionInfo", tag);
    session->isDeviceUseAuthKey = deviceHasKey();
    return {.session = session};
}

int32_t _PELX_P2P_Connection_Check(const Received& packet, const ClientRandomID& id) {
    PRE_SESSION_INFO* record = __Search_PreSessionByClientRandomID(id, SEARCH_ON_CONNECTING);
    if (record == nullptr) return -1;

    const Admission admission = admitHalfOpen(*record, PathProof::kClientTraffic);
    if (admission.session == nullptr) return admission.noFreeSession ? PELX_ER_DEVICE_EXCEED_MAX_SESSION : -1;
    establishPath(*admission.session, packet, PathProof::kClientTraffic);
    return admission.session->nSIDMapped;
}

void _PELX_P2P_Connection_Check_Client(SESSION_INFO& session, const Received& packet) {
    establishPath(session, packet, PathProof::kDeviceTraffic);
}
