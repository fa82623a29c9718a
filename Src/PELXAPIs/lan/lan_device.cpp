#include "lan/lan_device.h"

#include <optional>

#include "core/core_log.h"
#include "device/device_identity.h"
#include "lan/lan_requests.h"
#include "lan/lan_settings.h"
#include "session/accepted_ports.h"
#include "session/half_open.h"
#include "session/recent_ids.h"
#include "session/send_path.h"

using namespace pelx;

namespace {

/// From this protocol version on, a client without a key sends the no-key value.
constexpr uint8_t kFirstVersionWithNoKeyValue = 27;

/// A request as the handlers read it: a shorter form has zeros for the fields that it lacks.
struct Request {
    LAN_SEARCH4 body;
    bool hasKey;  ///< The form with the PELX port and the key.
    ClientRandomID id;
    uint16_t port;

    explicit Request(const Received& packet)
        : body(packet.as<LAN_SEARCH4>()),
          hasKey(packet.holds<LAN_SEARCH4>()),
          id(longRandomId(body)),
          port(hasKey ? body.PELXPort : 0) {}
};

void answerFind(const Received& packet, const Request& request) {
    if (!gDeviceEnableLanSearchFind) {
        LOG_W("[%s] NOT support LAN_SEARCH_FIND", __func__);
        return;
    }
    if (is_pelxport_accepted(request.port)) _PELX_Send_Search_R(packet.source, nullptr, kLanFound);
}

bool keyIsOnlyNoKey(const LAN_SEARCH4& body) {
    return std::memcmp(body.Key, kNoKey, PELX_AUTH_KEY_LENGTH) == 0;
}

/// The answer that a precheck gets once past the key, or nothing when it is to be ignored.
std::optional<LanResult> checkKey(const Received& packet, const Request& request) {
    if (deviceHasKey()) {
        if (!request.hasKey) {
            LOG_W("Ignore LAN_SEARCH_CONNECT_PRECHECK(LanSearch3_t) for Auth.");
            return std::nullopt;
        }
        if (isOwnKey(request.body.Key)) return kLanAccepted;
        LOG_W("LAN_SEARCH_CONNECT_PRECHECK Authorize Fail!");
        return kLanWrongKey;
    }
    if (!request.hasKey) return kLanAccepted;

    const bool validKey = PELXCheckAuthKeyIsValid(request.body.Key);
    const bool knowsNoKeyValue = packet.header.Version >= kFirstVersionWithNoKeyValue;
    if (validKey && !(knowsNoKeyValue && keyIsOnlyNoKey(request.body))) {
        LOG_W("LAN_SEARCH_CONNECT_PRECHECK, device disable authentication !");
        return kLanAuthDisabled;
    }
    return knowsNoKeyValue ? kLanAcceptedWithoutAuth : kLanAccepted;
}

/// A new client gets a half-open record, which its connect request completes. No answer when the record's
/// recycling task cannot be created.
std::optional<LanResult> admitNewClient(const Received& packet, const Request& request) {
    if (CheckRecentClientRandomID(request.id, RANDOM_ID_REJECTED)) {
        LOG_W("@ [_PELX_thread_UDPrecv] MSG = MSG_LAN_SEARCH3 RadomID[%u] already rejected",
              request.id.nRandomID);
        return kLanPortRejected;
    }
    if (!is_pelxport_accepted(request.port)) {
        RecordRecentRandomID(request.id, RANDOM_ID_REJECTED);
        return kLanPortRejected;
    }
    const TakenHalfOpen taken =
        __IsExceedSession() ? TakenHalfOpen{.record = nullptr, .tableFull = true} : takeHalfOpen(request.id);
    if (taken.tableFull) {
        LOG_W("@  [_PELX_thread_UDPrecv] MSG = MSG_LAN_SEARCH3 exceed max session RadomID[%u]",
              request.id.nRandomID);
        return kLanNoFreeSession;
    }
    PRE_SESSION_INFO* record = taken.record;
    if (record == nullptr) return std::nullopt;
    record->eLANSearchState = LAN_SEARCH_CONNECT_PROCESSING;
    record->PELXVersion = request.body.PELXVersion;
    record->nPELXPort = request.port;
    storeUid(record->UID, request.body.UID);
    record->remoteLAN = packet.source;
    return kLanAccepted;
}

/// A client that asks again while it is on its way in is told the same, and takes no second record.
std::optional<LanResult> answerRepeat(const PRE_SESSION_INFO& record, LanResult acceptance) {
    if (record.hasEnded()) {
        LOG_W(
            "@  [_PELX_thread_UDPrecv] MSG = MSG_LAN_SEARCH3 session is clode by remote or timeout "
            "RadomID[%u]",
            record.sClientRandomID.nRandomID);
        return std::nullopt;
    }
    const bool waitsForConnect =
        record.sessionType == kTableRecord || record.eLANSearchState == LAN_SEARCH_CONNECT_PROCESSING;
    return waitsForConnect ? std::optional(acceptance) : std::nullopt;
}

/// The answer to a precheck whose key passed, or none.
std::optional<LanResult> admit(const Received& packet, const Request& request, LanResult acceptance) {
    if (const SESSION_INFO* session = __Search_SessionByClientRandomID(request.id, SEARCH_NO_STATE)) {
        return answerRepeat(*session, acceptance);
    }
    if (const PRE_SESSION_INFO* record = __Search_PreSessionByClientRandomID(request.id, SEARCH_NO_STATE)) {
        return answerRepeat(*record, acceptance);
    }
    const std::optional<LanResult> admission = admitNewClient(packet, request);
    return admission == kLanAccepted ? acceptance : admission;
}

void answerPrecheck(const Received& packet, const Request& request) {
    if (!isOwnUid(request.body.UID)) return;
    // An ID of 0 names no session: no repeat and no connect request would find its record, and each precheck
    // would hold another half-open slot for a minute.
    if (request.id.nRandomID == 0) return;
    if (CheckRecentClosedClientRandomID(request.id)) {
        LOG_W("@  [_PELX_thread_UDPrecv] MSG = MSG_LAN_SEARCH3 found closed random id");
        return;
    }
    const std::optional<LanResult> verdict = checkKey(packet, request);
    if (!verdict) return;
    const bool passed = *verdict == kLanAccepted || *verdict == kLanAcceptedWithoutAuth;
    const std::optional<LanResult> answer = passed ? admit(packet, request, *verdict) : verdict;
    if (answer) _PELX_Send_Search_R(packet.source, &request.id, *answer);
}

void resetCounters(SESSION_INFO& session, uint8_t channelId) {
    if (channelId >= PELX_MAX_CHANNELS) return;
    session.channels[channelId].TX_Packetcount = 0;
    session.channels[channelId].RX_Packetcount = 0;
}

/// A session that the precheck let in, or that another path opened meanwhile, now runs on the LAN.
void takeConnectOfSession(SESSION_INFO& session, const Received& packet) {
    if (session.hasEnded()) {
        LOG_W(
            "@  [_PELX_thread_UDPrecv] MSG = MSG_LAN_SEARCH3, from %s : %d bFlag[%u] already timeout or "
            "closed "
            "by remote ",
            packet.ip, packet.hostPort(), SlotState(session.bFlag));
    } else if (session.eLANSearchState == LAN_SEARCH_CONNECT_SUCCESS) {
        LOG_W("@  [_PELX_thread_UDPrecv] MSG = MSG_LAN_SEARCH3 is connected RadomID[%u]",
              session.sClientRandomID.nRandomID);
    } else {
        _SetSendPath(kPathLan, session, packet.connection, packet.source);
        session.eLANSearchState = LAN_SEARCH_CONNECT_SUCCESS;
    }
}

void openSession(PRE_SESSION_INFO& record, const Received& packet, const Request& request) {
    SESSION_INFO* session = promoteHalfOpen(record);
    if (session == nullptr) {
        LOG_W("@  [_PELX_thread_UDPrecv] MSG = MSG_LAN_SEARCH3 exceed max session RadomID[%u]",
              request.id.nRandomID);
        return;
    }
    // The first path makes the session connected, and a listen hands it over.
    _SetSendPath(kPathLan, *session, packet.connection, packet.source);
    session->eLANSearchState = LAN_SEARCH_CONNECT_SUCCESS;
    session->bPartialEncryptionCapability = packet.senderTakesPartlyScrambled();
    session->PELXVersion = request.body.PELXVersion;
    session->nRemoteProtocolVersion = packet.header.Version;
    session->Mode = CONN_MODE_LAN_MODE;
    session->RelaySID = 0;
    resetCounters(*session, packet.header.ChID);
    session->isDeviceUseAuthKey = deviceHasKey();
}

void takeConnect(const Received& packet, const Request& request) {
    if (!isOwnUid(request.body.UID)) {
        const DeviceIdentity me = deviceIdentity();
        LOG_W("@  [_PELX_thread_UDPrecv] MSG = MSG_LAN_SEARCH3, from %s : %d UID[%.20s] MyUID[%s] reject ",
              packet.ip, packet.hostPort(), request.body.UID, me.uid);
        return;
    }
    if (CheckRecentClosedClientRandomID(request.id)) return;
    if (SESSION_INFO* session = __Search_SessionByClientRandomID(request.id, SEARCH_NO_STATE)) {
        takeConnectOfSession(*session, packet);
        return;
    }
    PRE_SESSION_INFO* record = __Search_PreSessionByClientRandomID(request.id, SEARCH_NO_STATE);
    if (record == nullptr) {
        LOG_D(
            "@  [_PELX_thread_UDPrecv] MSG = MSG_LAN_SEARCH3 LAN_SEARCH_CONNECT RandomID[%u] not found in "
            "PreSession",
            request.id.nRandomID);
    } else if (record->hasEnded()) {
        LOG_D(
            "@  [_PELX_thread_UDPrecv] MSG = MSG_LAN_SEARCH3, from %s : %d bFlag[%u] already timeout or "
            "closed "
            "by remote ",
            packet.ip, packet.hostPort(), SlotState(record->bFlag));
    } else if (record->eLANSearchState == LAN_SEARCH_CONNECT_SUCCESS) {
        LOG_D("@  [_PELX_thread_UDPrecv] MSG = MSG_LAN_SEARCH3 is connected RadomID[%u]",
              request.id.nRandomID);
    } else {
        openSession(*record, packet, request);
    }
}

}  // namespace

void PELX_Handler_MSG_LAN_SEARCH(const Received& packet) {
    // Clients search over UDP. A request on a TCP stream came from a server, and a LAN path on that stream
    // would put our packets for the client into the server's connection.
    if (packet.overTcp()) {
        LOG_W("[%s] over TCP from [%s:%d], dropped", __func__, packet.ip, packet.hostPort());
        return;
    }
    if (!deviceIdentity().isDevice()) return;
    if (!packet.holds<LAN_SEARCH3>()) {
        // So old a client knows nothing of keys and ports, and asks only where the device is.
        LOG_D("@  [_PELX_thread_UDPrecv] MSG = MSG_LAN_SEARCH, from %s : %d", packet.ip, packet.hostPort());
        _PELX_Send_Search_R_old(packet.source);
        return;
    }
    const Request request(packet);
    if (request.body.ConnectFlag == kLanFind) {
        answerFind(packet, request);
        return;
    }
    const ControlLock lock;
    if (request.body.ConnectFlag == kLanPrecheck) answerPrecheck(packet, request);
    if (request.body.ConnectFlag == kLanConnect) takeConnect(packet, request);
}

void PELX_Handler_MSG_LAN_SEARCH_4(const Received& packet) {
    if (packet.as<LAN_SEARCH4>().nTarget == answerSlot()) PELX_Handler_MSG_LAN_SEARCH(packet);
}

void _PELX_LAN_Connection_Check(SESSION_INFO& session, TConnection* connection, const pelx_ip_addr& client) {
    if (session.bFlag != kSlotConnecting) return;
    if (session.eLANSearchState != LAN_SEARCH_CONNECT_PROCESSING) {
        LOG_W("@  [_PELX_thread_UDPrecv] MSG=MSG_LAN_SEARCH3 is connected RadomID[%u]",
              session.sClientRandomID.nRandomID);
        return;
    }
    _SetSendPath(kPathLan, session, connection, client);
    session.eLANSearchState = LAN_SEARCH_CONNECT_SUCCESS;
}
