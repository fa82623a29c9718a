#include "handshake/device_refusal.h"

#include "core/core_log.h"
#include "wire/knock_messages.h"

namespace pelx {
namespace {

constexpr uint8_t kFirstVersionThatTellsFull = 7;

bool saysFull(const Received& packet) {
    return packet.header.Version >= kFirstVersionThatTellsFull &&
           (packet.header.Flag & kFlagNoFreeSession) != 0;
}

bool withholdsPort(const Received& packet) {
    const uint16_t type = packet.header.Type;
    return (type == MSG_P2P_KNOCK_R_BY_PORT || type == MSG_P2P_KNOCK_RR_BY_PORT) &&
           packet.as<P2P_KNOCK_CLIENT>().Result == kKnockRefused;
}

}  // namespace

bool carriesRefusal(const Received& packet) {
    return saysFull(packet) || withholdsPort(packet);
}

bool noteFullDevice(SESSION_INFO& session, const Received& packet, const char* message,
                    bool SESSION_INFO::*flag) {
    if (!saysFull(packet)) return false;
    LOG_W("%s pheader->Flag[%X] != [%X], res[%X]", message, packet.header.Flag, kPeerToPeer,
          kFlagNoFreeSession);
    LOG_FAILED_CALL(-TERROR_EACCES);
    session.*flag = true;
    session.nRemoteProtocolVersion = packet.header.Version;
    return true;
}

bool noteRefusedPort(SESSION_INFO& session, const Received& packet) {
    if (!withholdsPort(packet)) return false;
    if (packet.holds<P2P_KNOCK_CLIENT>()) {
        LOG_FAILED_CALL(-TERROR_EACCES);
        session.bFlagByPortRejected = true;
    } else {
        LOG_NOT_ENOUGH_CONTENT();
    }
    return true;
}

}  // namespace pelx
