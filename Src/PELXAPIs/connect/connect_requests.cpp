#include "connect/connect_requests.h"

#include <algorithm>

#include "connect/connect_option.h"
#include "core/core_log.h"
#include "core/local_network.h"
#include "core/settings.h"
#include "nat/nat_track.h"
#include "servers/server_ports.h"
#include "transport/send.h"
#include "wire/knock_messages.h"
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

}  // namespace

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
    if (key != nullptr) {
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
