#include "connect/relay_requests.h"

#include <cstring>

#include "core/core_log.h"
#include "core/settings.h"
#include "nat/nat_track.h"
#include "session/session_table.h"
#include "transport/send.h"
#include "wire/relay_messages.h"

using namespace pelx;

namespace {

constexpr uint32_t kMsPerSecond = 1000;

/// An old peer's path carries one session to a device; a second would take over the first.
bool alreadyConnected(const char* uid, uint8_t pathVersion) {
    if (pathVersion >= kParallelPathVersion || __Search_SessionByUID(uid) == nullptr) return false;
    LOG_W("  [_PELX_SendRLYRequest] Already has this same Device, UID=%s", uid);
    return true;
}

/// A port or a key needs the form that carries them.
bool needsLongForm(uint16_t pelxPort, const char* key) {
    return pelxPort != 0 || (key != nullptr && PELXCheckAuthKeyIsValid(key));
}

RLY_REQUEST4 longFormOf(const char* uid, const ClientRandomID& id, uint32_t timeoutSec, uint32_t wakeupSec,
                        uint16_t pelxPort, const char* key) {
    RLY_REQUEST4 request{.ClientRandomID = id.nRandomID,
                         .PartialMACAddr = id.nPartialMACAddr,
                         .TimeoutS = timeoutSec,
                         .WakeupTimeoutS = wakeupSec,
                         .PELXPort = pelxPort};
    std::memcpy(request.UID, uid, sizeof request.UID);
    if (key != nullptr) std::memcpy(request.Key, key, sizeof request.Key);
    return request;
}

template <class Request>
int32_t sendRequest(TConnection* connection, const pelx_ip_addr& server, MessageType type,
                    const Request& body, size_t size) {
    return sendPacket(connection, server, makeHeader(type, kClientToServer), bytesOf(body).first(size));
}

}  // namespace

int32_t _PELX_SendRLYRequest(TConnection* connection, const pelx_ip_addr& server, const char* uid,
                             const ClientRandomID& id, uint32_t timeoutMs, uint8_t pathVersion,
                             uint16_t pelxPort, const char* key) {
    if (alreadyConnected(uid, pathVersion)) return 0;
    LOG_D("  [_PELX_SendRLYRequest] Send MSG_RLY_REQUEST with UID=%s ClientRandomID[%u] timout[%u] %s:%d",
          uid, id.nRandomID, timeoutMs, AddressText(server).c_str(), server.hostPort());
    if (needsLongForm(pelxPort, key)) {
        const RLY_REQUEST4 request = longFormOf(uid, id, timeoutMs / kMsPerSecond, 0, pelxPort, key);
        return sendRequest(connection, server, MSG_RLY_REQUEST4, request, sizeof request);
    }
    RLY_REQUEST2 request{
        .ClientRandomID = id.nRandomID, .PartialMACAddr = id.nPartialMACAddr, .TimeoutMS = timeoutMs};
    std::memcpy(request.UID, uid, sizeof request.UID);
    const size_t size = pathVersion >= kParallelPathVersion ? sizeof(RLY_REQUEST2) : sizeof(RLY_REQUEST);
    return sendRequest(connection, server, MSG_RLY_REQUEST, request, size);
}

int32_t _PELX_SendRLYRequest3(TConnection* connection, const pelx_ip_addr& server, const char* uid,
                              const ClientRandomID& id, uint32_t timeoutSec, uint32_t wakeupTimeoutSec,
                              uint8_t pathVersion, uint16_t pelxPort, const char* key) {
    if (alreadyConnected(uid, pathVersion)) return 0;
    if (needsLongForm(pelxPort, key)) {
        LOG_D(
            "  [_PELX_SendRLYRequest] Send MSG_RLY_REQUEST4 with UID=%s ClientRandomID[%u] timout[%u] %s:%d",
            uid, id.nRandomID, timeoutSec, AddressText(server).c_str(), server.hostPort());
        const RLY_REQUEST4 request = longFormOf(uid, id, timeoutSec, wakeupTimeoutSec, pelxPort, key);
        return sendRequest(connection, server, MSG_RLY_REQUEST4, request, sizeof request);
    }
    LOG_D("  [_PELX_SendRLYRequest] Send MSG_RLY_REQUEST3 with UID=%s ClientRandomID[%u] timout[%u] %s:%d",
          uid, id.nRandomID, timeoutSec, AddressText(server).c_str(), server.hostPort());
    RLY_REQUEST3 request{.ClientRandomID = id.nRandomID,
                         .PartialMACAddr = id.nPartialMACAddr,
                         .TimeoutSec = timeoutSec,
                         .WakeupTimeoutSec = wakeupTimeoutSec};
    std::memcpy(request.UID, uid, sizeof request.UID);
    return sendRequest(connection, server, MSG_RLY_REQUEST3, request, sizeof request);
}

int32_t _PELX_Send_RLY_Session_Info_Request(TConnection* connection, const pelx_ip_addr& server,
                                            const char* uid, const ClientRandomID& id, bool chosen,
                                            uint8_t pathVersion) {
    RLY_SESSION_INFO_REQ3 request{.ClientRandomID = id.nRandomID,
                                  .PartialMACAddr = id.nPartialMACAddr,
                                  .Flag = chosen ? 1U : 0U,
                                  .PELXVersion = kCoreVersion,
                                  .PELXProtocolVersion = kProtocolVersion,
                                  .ClientNAT = getMyNat()};
    std::memcpy(request.UID, uid, sizeof request.UID);
    if (pathVersion < kParallelPathVersion) {
        LOG_D("[_PELX_Send_RLY_Session_Info_Request] Addr[%s : %d]", AddressText(server).c_str(),
              server.hostPort());
        return sendRequest(connection, server, MSG_RLY_SESSION_INFO_REQUEST, request,
                           sizeof(RLY_SESSION_INFO_REQ));
    }
    LOG_D("[_PELX_Send_RLY_Session_Info_Request] Addr[%s : %d], nRandomID[%u]", AddressText(server).c_str(),
          server.hostPort(), id.nRandomID);
    return sendRequest(connection, server, MSG_RLY_SESSION_INFO_REQUEST, request, sizeof request);
}
