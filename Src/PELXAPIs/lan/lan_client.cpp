#include "lan/lan_client.h"

#include <arpa/inet.h>

#include "connect/connect_reports.h"
#include "core/core_log.h"
#include "handshake/knock_senders.h"
#include "lan/found_devices.h"
#include "lan/lan_requests.h"
#include "lan/lan_settings.h"
#include "session/recent_ids.h"
#include "session/send_path.h"
#include "session/session_table.h"

using namespace pelx;

namespace {

/// From this protocol version on, a device checks the key of a precheck.
constexpr uint8_t kFirstVersionWithKeys = 23;
/// Below this, a device's flag that it is full means that it does not listen.
constexpr uint8_t kFirstVersionThatTellsFull = 7;

/// What a device too old to send its name is stored with.
constexpr char kNoName[] = " ";

/// Stores the device that answered a find, if a search runs.
void storeFound(const Received& packet, const char* uid, std::string_view name) {
    char terminated[sizeof st_SearchDeviceInfo::DeviceName]{};
    copyText(terminated, name);
    UpdateLanSearchInfoList(uid, packet.ip, packet.source.port, terminated);
}

bool isAcceptance(uint32_t result) {
    return result == kLanAccepted || result == kLanAcceptedWithoutAuth;
}

bool lanPhaseIsOver(LanSearchState state) {
    return state == LAN_SEARCH_NONE || state == LAN_SEARCH_SKIPPED || state == LAN_SEARCH_TIMEOUT ||
           state == LAN_SEARCH_CONNECT_SUCCESS;
}

void logWrongStatus(const SESSION_INFO& session) {
    LOG_W("  [PELX_Handler_MSG_LAN_SEARCH_R_3] LAN connect status wrong [%d]-[%d]", session.bFlagOnConnect,
          session.eLANSearchState);
}

/// A device that tries one path at a time takes only a connect that still runs.
bool mayTakeLanPath(const SESSION_INFO& session) {
    if (session.eParellelConnectAbility != PARALLEL_CONNECT_NOT_SUPPORT) return !session.hasEnded();
    return session.bFlagOnConnect == kConnectRunning && session.bFlag == kSlotConnecting;
}

bool hasNoKey(const SESSION_INFO& session) {
    return std::memcmp(session.connect_input.auth_key, kNoKey, PELX_AUTH_KEY_LENGTH) == 0;
}

/// A device that knows no keys cannot check the one that the client was given, and so must not be let in.
void refuseKeylessDevice(SESSION_INFO& session, const Received& packet) {
    LOG_W("device not support auth key, reject connection");
    session.nRemoteProtocolVersion = packet.header.Version;
    session.bFlagAuthenticationResult = kAuthDisabled;
}

/// False when the device cannot check the key that the client gives.
bool passesKeyCheck(SESSION_INFO& session, const Received& packet, uint32_t result) {
    if (session.device_auth_type != AUTHENTICATE_BY_KEY) return true;
    if (packet.header.Version >= kFirstVersionWithKeys) {
        if (result == kLanAccepted) session.isDeviceUseAuthKey = true;
        return true;
    }
    if (session.eLANSearchState != LAN_SEARCH_START) {
        logWrongStatus(session);
        return false;
    }
    if (hasNoKey(session)) return true;
    refuseKeylessDevice(session, packet);
    return false;
}

bool noteFullDevice(SESSION_INFO& session, const Received& packet, uint32_t result) {
    if ((packet.header.Flag & kFlagNoFreeSession) == 0) return false;
    LOG_W("MSG_LAN_SEARCH_R_3 pheader->Flag[%X] != [%X], res[%X]", packet.header.Flag, kDeviceToClient,
          result);
    if (packet.header.Version >= kFirstVersionThatTellsFull) {
        session.bFlagDeviceFullSession = true;
    } else {
        session.bFlagDeviceNOTListen = true;
    }
    session.nRemoteProtocolVersion = packet.header.Version;
    return true;
}

void resetCounters(SESSION_INFO& session, uint8_t channelId) {
    if (channelId >= PELX_MAX_CHANNELS) return;
    session.channels[channelId].TX_Packetcount = 0;
    session.channels[channelId].RX_Packetcount = 0;
}

void learnDevice(SESSION_INFO& session, const Received& packet, const LAN_SEARCH3B_R& answer) {
    session.bFlagOnConnect = kConnectHasPath;
    _ResponseTimeAck(session);
    if (IsPrivateIP(packet.ip)) session.Mode = CONN_MODE_LAN_MODE;
    storeUid(session.UID, answer.UID);
    resetCounters(session, packet.header.ChID);
    session.nRemoteProtocolVersion = packet.header.Version;
    session.character = CHARA_PELX_CLIENT;
    session.bPartialEncryptionCapability = packet.senderTakesPartlyScrambled();
    session.PELXVersion = answer.PELXVersion;
}

void takeAcceptance(SESSION_INFO& session, const Received& packet, const LAN_SEARCH3B_R& answer) {
    if (lanPhaseIsOver(session.eLANSearchState)) {
        logWrongStatus(session);
        return;
    }
    if (!mayTakeLanPath(session) || !passesKeyCheck(session, packet, answer.Result) ||
        noteFullDevice(session, packet, answer.Result)) {
        return;
    }
    sendLanConnect(session, packet.source);
    if (session.bFlag == kSlotConnecting) learnDevice(session, packet, answer);
    _SetSendPath(kPathLan, session, packet.connection, packet.source);
    session.eLANSearchState = LAN_SEARCH_CONNECT_SUCCESS;
    // The servers count a path on the LAN as a direct one.
    SendConnectResult(session, PELX_ER_NoERROR, CONN_MODE_P2P_MODE, nullptr, false);
}

/// The connect driver turns these into its result.
void takeRefusal(SESSION_INFO& session, const Received& packet, uint32_t result) {
    if (session.eLANSearchState != LAN_SEARCH_START) {
        logWrongStatus(session);
        return;
    }
    session.nRemoteProtocolVersion = packet.header.Version;
    switch (result) {
        case kLanNoFreeSession:
            session.bFlagDeviceFullSession = true;
            break;
        case kLanPortRejected:
            session.bFlagByPortRejected = true;
            break;
        case kLanWrongKey:
            session.bFlagAuthenticationResult = kAuthWrongKey;
            break;
        case kLanAuthDisabled:
            session.bFlagAuthenticationResult = kAuthDisabled;
            break;
        default:
            break;
    }
}

bool isRefusal(uint32_t result) {
    return result == kLanNoFreeSession || result == kLanPortRejected || result == kLanWrongKey ||
           result == kLanAuthDisabled;
}

SESSION_INFO* sessionAnswered(const LAN_SEARCH3B_R& answer) {
    const ClientRandomID id = longRandomId(answer);
    if (CheckRecentClosedClientRandomID(id)) return nullptr;
    SESSION_INFO* session = __Search_SessionByClientRandomID(id, SEARCH_NO_STATE);
    if (session == nullptr) {
        LOG_W("  [PELX_Handler_MSG_LAN_SEARCH_R_3] cannot find UID[%.20s] RandomID[%u]", answer.UID,
              answer.ClientRandomID);
        return nullptr;
    }
    if (!sameUid(session->UID, answer.UID)) {
        LOG_W(" [PELX_Handler_MSG_LAN_SEARCH_R_3] UID %.20s %.20s is not the same", session->UID, answer.UID);
        return nullptr;
    }
    return session;
}

/// An older device knows only the short random ID, and opens the session by knocking.
void knockAtOldDevice(SESSION_INFO& session, const Received& packet, const LAN_SEARCH_R& answer) {
    if (session.sClientRandomID.isLong()) session.shortenRandomId();
    if (session.eLANSearchState == LAN_SEARCH_START) session.eLANSearchState = LAN_SEARCH_R_RECIEVED;
    LOG_V("  [_PELX_thread_UDPrecv] MSG = MSG_LAN_SEARCH_R, My IP:Port = %s : %d",
          AddressText(answer.ClientAddr).c_str(), ntohs(answer.ClientAddr.sin_port));
    if (!session.bResetLanConnectTimeoutTick) {
        constexpr uint16_t kLanConnectTicks = 50;
        session.nLanConnectTimeoutTick = kLanConnectTicks;
        session.bResetLanConnectTimeoutTick = true;
    }
    _PELX_Send_Punch_To(packet.source, answer.UID, answer.ClientAddr);
    // The short form names the session by what is left of its random ID.
    Knocker knocker = Knocker::of(session, kShortFormVersion);
    knocker.uid = answer.UID;
    _PELX_Send_Knock(packet.source, knocker, true);
    _ResponseTimeTest(session);
}

}  // namespace

void PELX_Handler_MSG_LAN_SEARCH_R(const Received& packet) {
    // Devices answer over UDP. An answer on a TCP stream came from a server, and must not make that stream a
    // session's LAN path.
    if (packet.overTcp()) {
        LOG_W("[%s] over TCP from [%s:%d], dropped", __func__, packet.ip, packet.hostPort());
        return;
    }
    if (packet.holds<LAN_SEARCH3B_R>()) {
        PELX_Handler_MSG_LAN_SEARCH_R_3(packet);
    } else {
        PELX_Handler_MSG_LAN_SEARCH_R_1(packet);
    }
}

void PELX_Handler_MSG_LAN_SEARCH_R_3(const Received& packet) {
    const auto answer = packet.as<LAN_SEARCH3B_R>();
    LOG_D(
        "  [_PELX_thread_UDPrecv] MSG = MSG_LAN_SEARCH_R_3, UID[%.20s], gbOnlyDoSearchDevice[%d] Result[%d] "
        "RandomID[%u]",
        answer.UID, gbOnlyDoSearchDevice.load(), answer.Result, answer.ClientRandomID);
    if (answer.Result == kLanFound) {
        // A find concerns no session.
        storeFound(packet, answer.UID, textOf(answer.DeviceName));
        return;
    }
    // Any other answer names a connect by its random ID, and reaches it whether or not a search runs.
    const ControlLock lock;
    SESSION_INFO* session = sessionAnswered(answer);
    if (session == nullptr) return;
    if (isAcceptance(answer.Result)) {
        takeAcceptance(*session, packet, answer);
    } else if (isRefusal(answer.Result)) {
        takeRefusal(*session, packet, answer.Result);
    }
}

void PELX_Handler_MSG_LAN_SEARCH_R_1(const Received& packet) {
    const auto answer = packet.as<LAN_SEARCH_R>();
    if (packet.body.size() == sizeof(LAN_SEARCH_R)) {
        storeFound(packet, answer.UID, kNoName);
    } else if (packet.body.size() == sizeof(LAN_SEARCH2B_R)) {
        const auto named = packet.as<LAN_SEARCH2B_R>();
        storeFound(packet, answer.UID, textOf(named.DeviceName).substr(0, kDeviceNameLength));
    }
    // An older device answers a find and a precheck alike: a connect to its UID takes the answer as its own,
    // whether or not a search runs.

    const ControlLock lock;
    SESSION_INFO* session = __Search_OnConnectSessionByUID(answer.UID);
    if (session == nullptr || session->bFlag != kSlotConnecting ||
        session->eLANSearchState == LAN_SEARCH_TIMEOUT) {
        return;
    }
    if (session->device_auth_type == AUTHENTICATE_BY_KEY && !hasNoKey(*session)) {
        refuseKeylessDevice(*session, packet);
        return;
    }
    knockAtOldDevice(*session, packet, answer);
}

bool IsPrivateIP(const char* ip) {
    in_addr address{};
    if (ip == nullptr || inet_pton(AF_INET, ip, &address) != 1) return false;
    const uint32_t host = ntohl(address.s_addr);
    const auto within = [host](uint32_t network, int prefixBits) {
        const uint32_t mask = ~uint32_t{0} << (32 - prefixBits);
        return (host & mask) == network;
    };
    return within(0x0A000000, 8) || within(0xAC100000, 12) || within(0xC0A80000, 16);
}
