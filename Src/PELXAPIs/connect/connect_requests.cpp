#include "connect/connect_requests.h"

#include <algorithm>

#include "connect/connect_option.h"
#include "core/core_log.h"
#include "core/local_network.h"
#include "core/settings.h"
#include "nat/nat_track.h"
#include "servers/server_ports.h"
#include "session/session_table.h"
#include "transport/send.h"
#include "wire/knock_messages.h"
#include "wire/relay_messages.h"
#include "wire/server_messages.h"

using namespace pelx;

namespace {

/// The first protocol whose servers read the long P2P request, with the key.
constexpr uint8_t kLongP2PRequestVersion = 11;

P2P_REQUEST3 p2pRequestOf(const SESSION_INFO& session) {
    P2P_REQUEST3 request{.ClientRandomID = session.sClientRandomID.nRandomID,
                         .PartialMACAddr = session.sClientRandomID.nPartialMACAddr,
                         .ClientNAT = getMyNat()};
    fillField(request.UID, textOf(session.UID));
    std::memcpy(request.Key, session.connect_input.auth_key, sizeof request.Key);
    if (gnLANConnectionTimeout != 0) copyLocalAddresses(request.LanAddr);
    return request;
}

constexpr uint32_t kMsPerSecond = 1000;

bool asksWithPortOrKey(const RelayAsk& ask) {
    return ask.pelxPort != 0 || PELXCheckAuthKeyIsValid(ask.key);
}

/// A session with the device that an old peer is already in would be taken over by a second one.
bool oldPeerIsBusy(const RelayAsk& ask) {
    if (ask.pathVersion >= kParallelPathVersion || __Search_SessionByUID(ask.uid) == nullptr) return false;
    LOG_W("  [_PELX_SendRLYRequest] Already has this same Device, UID=%s", ask.uid);
    return true;
}

RLY_REQUEST4 requestOf(const RelayAsk& ask, bool withId) {
    RLY_REQUEST4 request{};
    std::memcpy(request.UID, ask.uid, sizeof request.UID);
    if (withId) {
        request.ClientRandomID = ask.id.nRandomID;
        request.PartialMACAddr = ask.id.nPartialMACAddr;
    }
    return request;
}

/// Turns a request into the form that carries the port and the key.
Bytes withPortAndKey(RLY_REQUEST4& request, const RelayAsk& ask) {
    request.PELXPort = ask.pelxPort;
    if (ask.key != nullptr) std::memcpy(request.Key, ask.key, sizeof request.Key);
    return bytesOf(request);
}

}  // namespace

RelayAsk pelx::relayAskOf(const SESSION_INFO& session) {
    return {.uid = session.UID,
            .id = session.sClientRandomID,
            .pathVersion = session.nConntPathVersion,
            .pelxPort = session.nPELXPort,
            .key = session.connect_input.auth_key};
}

int32_t _PELX_SendRLYRequest(TConnection* connection, const pelx_ip_addr& server, const RelayAsk& ask,
                             uint32_t timeoutMs) {
    if (oldPeerIsBusy(ask)) return 0;
    const bool longForm = ask.pathVersion >= kParallelPathVersion;
    RLY_REQUEST4 request = requestOf(ask, longForm);
    MessageType type = MSG_RLY_REQUEST;
    Bytes body;
    if (asksWithPortOrKey(ask)) {
        type = MSG_RLY_REQUEST4;
        request.TimeoutS = timeoutMs / kMsPerSecond;
        body = withPortAndKey(request, ask);
    } else {
        request.TimeoutS = timeoutMs;
        body = bytesOf(request).first(longForm ? sizeof(RLY_REQUEST2) : sizeof(RLY_REQUEST));
    }
    LOG_D("  [_PELX_SendRLYRequest] Send MSG_RLY_REQUEST with UID=%s ClientRandomID[%u] timout[%u] %s:%d",
          ask.uid, ask.id.nRandomID, timeoutMs, AddressText(server).c_str(), server.hostPort());
    return sendPacket(connection, server, makeHeader(type, kClientToServer), body);
}

int32_t _PELX_SendRLYRequest3(TConnection* connection, const pelx_ip_addr& server, const RelayAsk& ask,
                              uint32_t timeoutSec, uint32_t wakeupTimeoutSec) {
    if (oldPeerIsBusy(ask)) return 0;
    RLY_REQUEST4 request = requestOf(ask, true);
    request.TimeoutS = timeoutSec;
    request.WakeupTimeoutS = wakeupTimeoutSec;
    const bool extended = asksWithPortOrKey(ask);
    const Bytes body = extended ? withPortAndKey(request, ask) : bytesOf(request).first(sizeof(RLY_REQUEST3));
    LOG_D("  [_PELX_SendRLYRequest] Send %s with UID=%s ClientRandomID[%u] timout[%u] %s:%d",
          extended ? "MSG_RLY_REQUEST4" : "MSG_RLY_REQUEST3", ask.uid, ask.id.nRandomID, timeoutSec,
          AddressText(server).c_str(), server.hostPort());
    return sendPacket(connection, server,
                      makeHeader(extended ? MSG_RLY_REQUEST4 : MSG_RLY_REQUEST3, kClientToServer), body);
}

void pelx::copyLocalAddresses(std::span<sockaddr_in> field) {
    const LocalNetworkInfo network = localNetwork();
    std::copy_n(network.sLocalAddr, std::min(field.size(), network.addresses().size()), field.begin());
}

int32_t _PELX_SendPreCheck1(TConnection* connection, const pelx_ip_addr& server, const char* uid) {
    P2P_PRECHECK1 request{};
    std::memcpy(request.UID, uid, sizeof request.UID);
    return sendPacket(connection, server, makeHeader(MSG_P2P_PRECHECK1, kClientToServer), bytesOf(request));
}

int32_t _PELX_SendPreCheck2(TConnection* connection, const pelx_ip_addr& server, const char* uid,
                            uint32_t resendTime, const char* key) {
    P2P_PRECHECK2 request{.ResendTime = resendTime};
    std::memcpy(request.UID, uid, sizeof request.UID);
    // A connect that was given no key holds an empty one.
    if (key != nullptr && key[0] != '\0') {
        std::memcpy(request.Key, key, sizeof request.Key);
    } else {
        LOG_E("auth key is NULL\n");
    }
    return sendPacket(connection, server, makeHeader(MSG_P2P_PRECHECK2, kClientToServer), bytesOf(request));
}

void _PELX_SendP2PRequest(const SESSION_INFO& session, const pelx_ip_addr& server, uint8_t serverVersion) {
    const P2P_REQUEST3 request = p2pRequestOf(session);
    const size_t size = serverVersion >= kLongP2PRequestVersion ? sizeof(P2P_REQUEST3) : sizeof(P2P_REQUEST2);
    const auto sendTo = [&](const pelx_ip_addr& to) {
        sendShared(to, makeHeader(MSG_P2P_REQUEST, kP2PRequestToServer), bytesOf(request).first(size));
        LOG_D("  [Send MSG_P2P_REQUEST] ClientRandomID: %u  MyNAT %u to %s : %d ", request.ClientRandomID,
              request.ClientNAT, AddressText(to).c_str(), to.hostPort());
    };

    sendTo(server);

    // The copy shows the server how our NAT maps a new destination. A symmetric one would only spend a port.
    if (!gsConnectOption.IsLowConnectionBandwidth && request.ClientNAT != NAT_SYMMETRIC) {
        sendTo(nextExtendedPort(server));
    }
}
