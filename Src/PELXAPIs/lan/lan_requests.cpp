#include "lan/lan_requests.h"

#include "core/core_log.h"
#include "core/settings.h"
#include "transport/send.h"
#include "wire/knock_messages.h"

using namespace pelx;

namespace {

MessageType typeOf(const SearchRequest& request) {
    if (request.pelxPort != 0) return MSG_LAN_SEARCH_BY_PORT;
    return request.kind == kLanFind && request.slot != 0 ? MSG_LAN_SEARCH_4 : MSG_LAN_SEARCH;
}

LAN_SEARCH4 bodyOf(const SearchRequest& request) {
    LAN_SEARCH4 body{.PELXVersion = kCoreVersion, .ConnectFlag = request.kind, .PELXPort = request.pelxPort};
    if (request.uid != nullptr) fillField(body.UID, {request.uid, strnlen(request.uid, sizeof body.UID)});
    if (request.id != nullptr) {
        body.ClientRandomID = request.id->nRandomID;
        body.PartialMACAddr = request.id->nPartialMACAddr;
    }
    if (request.kind == kLanFind) body.nTarget = request.slot;
    if (request.key != nullptr) std::memcpy(body.Key, request.key, sizeof body.Key);
    return body;
}

void logRequest(const LAN_SEARCH4& body, const PELX_HEADER& header, const SearchRequest& request) {
    if (request.id == nullptr) {
        LOG_V("_PELX_Send_Search ");
    } else if (request.to == nullptr) {
        LOG_V(
            "_PELX_Send_Search UID %.20s ConnectFlag %u PELXVersion %u ClientRandomID %u, PartialMACAddr %u",
            body.UID, body.ConnectFlag, header.Version, body.ClientRandomID, body.PartialMACAddr);
    } else {
        LOG_V(
            "_PELX_Send_Search UID %.20s ConnectFlag %u PELXVersion %u ClientRandomID %u, PartialMACAddr %u, "
            "%s : %d",
            body.UID, body.ConnectFlag, header.Version, body.ClientRandomID, body.PartialMACAddr,
            AddressText(*request.to).c_str(), request.to->hostPort());
    }
}

/// Only a client that was given a key sends one: zeros tell the device that it has none.
const char* keyOf(const SESSION_INFO& session) {
    return session.device_auth_type == AUTHENTICATE_BY_KEY ? session.connect_input.auth_key : nullptr;
}

}  // namespace

void _PELX_Send_Search(const SearchRequest& request) {
    const LAN_SEARCH4 body = bodyOf(request);
    PELX_HEADER header = makeHeader(typeOf(request), kClientToDevice);
    header.Reserved = request.searchAll;
    logRequest(body, header, request);
    if (request.to != nullptr) {
        sendShared(*request.to, header, bytesOf(body));
    } else {
        broadcastShared(gSearchPort, header, bytesOf(body));
    }
}

void _PELX_Send_Punch_To(const pelx_ip_addr& device, const char* uid, const sockaddr_in& target) {
    if (addressOf(target) == device) return;
    PUNCH_TO body{.WanAddr = target};
    fillField(body.UID, {uid, strnlen(uid, sizeof body.UID)});
    sendShared(device, makeHeader(MSG_P2P_PUNCH_TO, kClientToDevice), bytesOf(body));
}

void pelx::sendLanPrecheck(const SESSION_INFO& session) {
    _PELX_Send_Search({.kind = kLanPrecheck,
                       .uid = session.UID,
                       .id = &session.sClientRandomID,
                       .pelxPort = session.nPELXPort,
                       .key = keyOf(session)});
}

void pelx::sendLanConnect(const SESSION_INFO& session, const pelx_ip_addr& device) {
    _PELX_Send_Search(
        {.kind = kLanConnect, .uid = session.UID, .id = &session.sClientRandomID, .to = &device});
}
