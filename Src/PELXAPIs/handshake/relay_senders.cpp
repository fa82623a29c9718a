// The messages that a peer sends its relay server while their session is set up.
#include "core/core_log.h"
#include "core/settings.h"
#include "device/login_state.h"
#include "handshake/relay.h"
#include "nat/nat_track.h"
#include "transport/send.h"

using namespace pelx;

namespace {

bool isLongForm(uint8_t pathVersion) {
    return pathVersion >= kParallelPathVersion;
}

}  // namespace

int32_t _PELX_Send_RLY_Session_Info_Request(TConnection* connection, const pelx_ip_addr& server,
                                            const char* uid, const ClientRandomID& id, bool chosen,
                                            uint8_t pathVersion) {
    RLY_SESSION_INFO_REQ3 request{.ClientRandomID = id.nRandomID,
                                  .PartialMACAddr = id.nPartialMACAddr,
                                  .Flag = chosen ? 1U : 0U,
                                  .PELXVersion = kCoreVersion,
                                  .PELXProtocolVersion = kProtocolVersion,
                                  .ClientNAT = getMyNat()};
    fillField(request.UID, {uid, strnlen(uid, sizeof request.UID)});
    Bytes body = bytesOf(request);
    if (isLongForm(pathVersion)) {
        LOG_V("[_PELX_Send_RLY_Session_Info_Request] Addr[%s : %d], nRandomID[%u]",
              AddressText(server).c_str(), server.hostPort(), id.nRandomID);
    } else {
        LOG_V("[_PELX_Send_RLY_Session_Info_Request] Addr[%s : %d]", AddressText(server).c_str(),
              server.hostPort());
        body = body.first(sizeof(RLY_SESSION_INFO_REQ));
    }
    return sendPacket(connection, server, makeHeader(MSG_RLY_SESSION_INFO_REQUEST, kClientToServer), body);
}

int32_t _PELX_Send_RLY_Session_InfoR(TConnection* connection, const pelx_ip_addr& server, const char* uid,
                                     const ClientRandomID& id, uint16_t relaySid, bool fromDevice) {
    RLY_SESSION_INFO_R answer{.ClientRandomID = id.nRandomID, .PartialMACAddr = id.nPartialMACAddr};
    fillField(answer.UID, {uid, strnlen(uid, sizeof answer.UID)});
    PELX_HEADER header = makeHeader(MSG_RLY_SESSION_INFO_R, fromDevice ? kDeviceToServer : kClientToServer);
    header.RLYSessionID = relaySid;
    LOG_V("----[_PELX_Send_RLY_Session_InfoR] Addr[%s : %d], nRandomID[%u]", AddressText(server).c_str(),
          server.hostPort(), id.nRandomID);
    return sendPacket(connection, server, header, bytesOf(answer));
}

int32_t _PELX_Send_Rly_Knock_R(const pelx_ip_addr& server, const char* uid, RelayResult result,
                               const std::optional<ClientRandomID>& id, bool byPort) {
    RLY_KNOCK_R2 answer{.Result = result};
    std::memcpy(answer.UID, uid, sizeof answer.UID);
    if (id) {
        answer.ClientRandomID = id->nRandomID;
        answer.PartialMACAddr = id->nPartialMACAddr;
    }
    Bytes body = bytesOf(answer);
    if (!byPort && !id) body = body.first(sizeof(RLY_KNOCK_R));

    const PELX_HEADER header =
        makeHeader(byPort ? MSG_RLY_KNOCK_R_BY_PORT : MSG_RLY_KNOCK_R, kDeviceToServer);
    // A device logged in over TCP is known to its server by that connection alone.
    const ConnectionRef connection = gbFlagUseTcpSocket ? serverLink().connection : sharedConnection();
    return sendPacket(connection, server, header, body);
}

void _PELX_Update_RemoteWANIP(SESSION_INFO& session, const sockaddr_in& address) {
    if (session.remoteWAN.sin_port == 0) session.remoteWAN = address;
}
