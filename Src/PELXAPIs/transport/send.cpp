#include "transport/send.h"

#include <atomic>

#include "core/core_log.h"
#include "qova_net.h"
#include "sync.h"
#include "wire/scrambler.h"

using pelx::Bytes;

namespace {

constexpr size_t kSendBufferBytes = 1500;
constexpr uint32_t kBroadcastsPerLogLine = 100;

std::atomic<uint32_t> gBroadcastCount{0};
std::atomic<bool> gIpv6Refused{false};

/// Every connect that searches the LAN broadcasts ten times a second on the task thread, and asking the
/// system for its interfaces costs as much as the send: they are read again only once this old, so that
/// the cost stays the same however many connects run.
constexpr qova_TickCount_t kNetworksFreshMs = 1000;

/// The interfaces that broadcasts go out on, as last read.
class KnownNetworks {
public:
    st_InterfaceInfo current() {
        const pelx::Lock lock(mutex_);
        const qova_TickCount_t now = qova_platform_GetTickCount();
        if (!read_ || now - readAt_ >= kNetworksFreshMs) {
            qova_Net_GetInterfaceInfo(&info_);
            readAt_ = now;
            read_ = true;
        }
        return info_;
    }

    void forget() {
        const pelx::Lock lock(mutex_);
        read_ = false;
    }

private:
    pelx::Mutex mutex_;
    st_InterfaceInfo info_{};
    qova_TickCount_t readAt_ = 0;
    bool read_ = false;
};

KnownNetworks gKnownNetworks;

int32_t scrambleAndSend(TConnection* connection, const pelx_ip_addr& to, const PELX_HEADER& header,
                        Bytes body) {
    if (connection == nullptr) return 0;
    // The core's sockets are IPv4 ones. An IPv6 address, such as a NAT64 network gives its servers, is never
    // reached: to answer 0, as for a datagram that the socket did not take this once, would have the caller
    // wait for an answer that cannot come.
    if (to.ip_ver != pelx_ip_addr::kIPv4) {
        // On such a network every send meets it, so only the first is worth a line at the default level.
        const logLevel_t level = gIpv6Refused.exchange(true) ? LEVEL_VERBOSE : LEVEL_WARNING;
        LOG_AT(level, "no socket of ours reaches %s", pelx::AddressText(to).c_str());
        return -TERROR_EAFNOSUPPORT;
    }
    uint8_t buffer[kSendBufferBytes];
    const Bytes wire = pelx::scramblePacket(header, body, buffer);
    const int32_t sent =
        wire.empty() ? -TERROR_EMSGSIZE : pelx::conn::sendTo(connection, pelx::socketAddressOf(to), wire);
    if (sent >= 0) return sent;
    LOG_FAILED_CALL(sent);
    return 0;
}

PELX_HEADER completed(PELX_HEADER header, Bytes body) {
    header.Length = static_cast<uint16_t>(body.size());
    header.Flag2 |= pelx::kFlag2TakesPartlyScrambled;
    return header;
}

/// Every network of four addresses or more has one of them for its broadcasts; a /31 or /32 is a
/// point-to-point link, where the address that sets the host bits names a peer or this node itself.
bool takesBroadcasts(uint32_t address, uint32_t netmask) {
    constexpr uint32_t kSmallestHostPart = 3;
    return address != 0 && (~ntohl(netmask) & kSmallestHostPart) == kSmallestHostPart;
}

template <class Send>
void toEveryNetwork(uint16_t hostPort, Send send) {
    const st_InterfaceInfo interfaces = gKnownNetworks.current();
    for (int32_t i = 0; i < interfaces.nV4InterfaceCnt; ++i) {
        if (!takesBroadcasts(interfaces.nV4IP[i], interfaces.nV4Netmask[i])) continue;
        const in_addr everybody{interfaces.nV4IP[i] | ~interfaces.nV4Netmask[i]};
        const pelx_ip_addr to =
            pelx::addressOf(sockaddr_in{.sin_port = htons(hostPort), .sin_addr = everybody});
        if (gBroadcastCount++ % kBroadcastsPerLogLine == 0) {
            LOG_D("Send broadcast, IP[%s : %d]", pelx::AddressText(to).c_str(), hostPort);
        }
        send(to);
    }
}

/// Sends a packet that the caller has put together, and leaves the flag that we add in the caller's copy too.
int32_t sendAssembled(TConnection* connection, const pelx_ip_addr& to, char* packet, int32_t size) {
    if (connection == nullptr || packet == nullptr || size < static_cast<int32_t>(sizeof(PELX_HEADER)))
        return 0;
    packet[offsetof(PELX_HEADER, Flag2)] |= pelx::kFlag2TakesPartlyScrambled;
    pelx::ByteReader reader(pelx::bytesAt(packet, static_cast<size_t>(size)));
    const auto header = reader.read<PELX_HEADER>();
    return scrambleAndSend(connection, to, header, reader.rest());
}

}  // namespace

int32_t pelx_SendMessage(TConnection* pConn, char* buf, int32_t size, const char* ip, uint16_t port,
                         int32_t /*flag*/, bool /*isTCPSkt*/) {
    // TCP needs no address, and UDP refuses the empty one that a bad text leaves.
    pelx_ip_addr to;
    pelx_netaddr_put_content(ip, port, &to);
    return sendAssembled(pConn, to, buf, size);
}

void Broadcast_Message_By_Netmask(TConnection* conn, char* buf, int32_t size, uint16_t DestPort,
                                  int32_t /*flag*/) {
    toEveryNetwork(DestPort, [&](const pelx_ip_addr& to) { sendAssembled(conn, to, buf, size); });
}

namespace pelx {

void forgetBroadcastNetworks() {
    gKnownNetworks.forget();
}

int32_t sendPacket(TConnection* connection, const pelx_ip_addr& to, PELX_HEADER header, Bytes body) {
    return scrambleAndSend(connection, to, completed(header, body), body);
}

void broadcastPacket(TConnection* connection, uint16_t hostPort, const PELX_HEADER& header, Bytes body) {
    toEveryNetwork(hostPort, [&](const pelx_ip_addr& to) { sendPacket(connection, to, header, body); });
}

}  // namespace pelx
