#include "handshake/knock_senders.h"

#include "core/core_log.h"
#include "core/settings.h"
#include "session/session_table.h"
#include "transport/send.h"

using namespace pelx;

namespace {

/// Port prediction knocks with a short time-to-live, which an answer on the same socket must not inherit.
constexpr uint8_t kAnswerTimeToLive = 128;

bool isLongForm(const Knocker& knocker) {
    return knocker.version >= kParallelPathVersion;
}

bool asksForPort(const Knocker& knocker) {
    return !knocker.isDevice && knocker.port != 0;
}

bool isFullDevice(const Knocker& knocker) {
    return knocker.isDevice && !knocker.hasSlot && __IsExceedSession();
}

PELX_HEADER knockHeader(MessageType type, bool noFreeSession) {
    PELX_HEADER header = makeHeader(type, kPeerToPeer);
    if (noFreeSession) header.Flag |= kFlagNoFreeSession;
    return header;
}

template <class Body>
void sendBody(TConnection* connection, const pelx_ip_addr& to, const PELX_HEADER& header,
              const Knocker& knocker, Body body) {
    fillField(body.UID, {knocker.uid, strnlen(knocker.uid, sizeof body.UID)});
    body.ClientRandomID = knocker.id.nRandomID;
    sendPacket(connection, to, header, bytesOf(body));
}

void sendKnockMessage(TConnection* connection, const pelx_ip_addr& to, const PELX_HEADER& header,
                      const Knocker& knocker, bool longForm) {
    const uint32_t mac = isLongForm(knocker) ? knocker.id.nPartialMACAddr : 0;
    if (!longForm) {
        sendBody(connection, to, header, knocker, P2P_KNOCK{});
    } else if (knocker.isDevice) {
        const KnockResult result = knocker.result.value_or(kKnockRefused);
        sendBody(connection, to, header, knocker,
                 P2P_KNOCK_CLIENT2{.PartialMACAddr = mac, .Result = result, .PELXVersion = kCoreVersion});
    } else {
        sendBody(
            connection, to, header, knocker,
            P2P_KNOCK_DEVICE2{.PartialMACAddr = mac, .PELXPort = knocker.port, .PELXVersion = kCoreVersion});
    }
}

}  // namespace

void _PELX_Send_Knock(const pelx_ip_addr& to, const Knocker& knocker, bool bLanMode) {
    PELX_HEADER header =
        knockHeader(asksForPort(knocker) ? MSG_P2P_KNOCK_BY_PORT : MSG_P2P_KNOCK, isFullDevice(knocker));
    header.Reserved = bLanMode;
    LOG_D("  [PELX] Send MSG_P2P_KNOCK to %s:%d, ClientRandomID[%d]", AddressText(to).c_str(), to.hostPort(),
          static_cast<int32_t>(knocker.id.nRandomID));
    sendKnockMessage(sharedConnection(), to, header, knocker, isLongForm(knocker));
}

void _PELX_Send_Knock_WithRandomID(TConnection* connection, const pelx_ip_addr& to, const Knocker& knocker) {
    const ConnectionRef sender = connection != nullptr ? ConnectionRef(connection) : sharedConnection();
    const PELX_HEADER header =
        makeHeader(knocker.isDevice ? MSG_P2P_KNOCK : MSG_P2P_KNOCK_BY_PORT, kPeerToPeer);
    LOG_D("  [PELX] Send MSG_P2P_KNOCK, to %s : %d, ClientRandomID[%d]\n", AddressText(to).c_str(),
          to.hostPort(), static_cast<int32_t>(knocker.id.nRandomID));
    sendKnockMessage(sender, to, header, knocker, true);
}

void _PELX_Send_Knock_R(TConnection* connection, const pelx_ip_addr& to, const Knocker& knocker) {
    const bool byPort = knocker.result.has_value() || asksForPort(knocker);
    const PELX_HEADER header =
        knockHeader(byPort ? MSG_P2P_KNOCK_R_BY_PORT : MSG_P2P_KNOCK_R, isFullDevice(knocker));
    Knocker sender = knocker;
    if (knocker.isDevice && !isLongForm(knocker)) sender.id = {};

    LOG_D("  [PELX] Send MSG_P2P_KNOCK_R, to %s : %d RandomID %u", AddressText(to).c_str(), to.hostPort(),
          sender.id.nRandomID);
    conn::changeDistance(connection, kAnswerTimeToLive);
    sendKnockMessage(connection, to, header, sender, byPort || isLongForm(knocker));
}

void _PELX_Send_Knock_RR(TConnection* connection, const pelx_ip_addr& to, const Knocker& knocker,
                         uint16_t packetCount, bool noFreeSession) {
    PELX_HEADER header =
        knockHeader(knocker.result ? MSG_P2P_KNOCK_RR_BY_PORT : MSG_P2P_KNOCK_RR, noFreeSession);
    header.PacketCount = packetCount;
    Knocker sender = knocker;
    sender.port = 0;

    LOG_D("  [PELX] Send MSG_P2P_KNOCK_RR, to %s : %d RandomID[%u] ", AddressText(to).c_str(), to.hostPort(),
          knocker.id.nRandomID);
    conn::changeDistance(connection, kAnswerTimeToLive);
    sendKnockMessage(connection, to, header, sender, isLongForm(knocker));
}
