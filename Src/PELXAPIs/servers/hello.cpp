#include "servers/hello.h"

#include "core/core_log.h"
#include "core/settings.h"
#include "device/login_state.h"
#include "nat/nat_track.h"
#include "servers/server_lists.h"
#include "session/session_table.h"
#include "transport/send.h"

using namespace pelx;

namespace {

Mutex gLocalAddrLock;
std::atomic<uint32_t> gHelloSerial{0};

void learnAddresses(const Received& packet, const sockaddr_in& publicAddress) {
    LOG_V("@ MyAddr = %s : %d", AddressText(publicAddress).c_str(), ntohs(publicAddress.sin_port));
    if (!packet.overTcp()) addNatRecord(gNatTrack, packet.source, publicAddress);
    if (!gbFlagUseTcpSocket) _PELX_GetLocalIPAddr(packet.connection);
}

/// An answer names no session, so it counts for all that wait for one.
void endHelloPhases() {
    for (SESSION_INFO& session : sessions()) {
        if (session.eUDPPreConnectState == UDP_HELLO_SERVER_START) {
            session.eUDPPreConnectState = UDP_HELLO_SERVER_R_RECIEVED;
        }
    }
}

}  // namespace

sockaddr_in gLocalAddr{};

int32_t _PELX_SendHello1(TConnection* connection, const pelx_ip_addr& server, characterType_e role) {
    const HELLO2_REQUEST hello{
        .SerialNo = gHelloSerial++, .InstanceID = gnInstanceID, .CorD = static_cast<int8_t>(role)};
    LOG_V("  [_PELX_SendHello1] to %s:%d, serial[%u] instanceID[%d]", AddressText(server).c_str(),
          server.hostPort(), hello.SerialNo, hello.InstanceID);
    return sendPacket(connection, server, makeHeader(MSG_HELLO1, kHelloToServer), bytesOf(hello));
}

int32_t _PELX_GetLocalIPAddr(TConnection* connection) {
    if (connection == nullptr) {
        LOG_E("  [_PELX_GetLocalIPAddr] pConn is NULL!!");
        return -1;
    }
    char ip[INET_ADDRSTRLEN] = "";
    uint16_t port = 0;
    if (conn::getLocal(connection, ip, port) != 0 || ip[0] == '\0') {
        LOG_E("  [_PELX_GetLocalIPAddr] localIP is NULL!!");
        return -1;
    }
    LOG_V("  [_PELX_GetLocalIPAddr] localIP %s : %d", ip, ntohs(port));

    sockaddr_in local{.sin_port = htons(gP2PLocalUdpPort)};
    qova_platform_inet_pton(AF_INET, ip, &local.sin_addr);
    LOG_V("  [_PELX_GetLocalIPAddr] %s:%d", ip, ntohs(local.sin_port));
    const Lock lock(gLocalAddrLock);
    gLocalAddr = local;
    return 0;
}

void PELX_Handler_HELLO_R(const Received& packet) {
    LOG_V("  [PELX_Handler_HELLO_R] type = %x", packet.header.Type);
    const ControlLock lock;
    if (packet.holds<HELLO2_R>()) {
        PELX_Handler_HELLO_R_2(packet);
    } else {
        PELX_Handler_HELLO_R_1(packet);
    }
    // Last, because a login that sees the version registers the addresses at once.
    PELX_Update_Server_ProtoVer(packet.source, packet.header.Version);

    if (packet.overTcp()) return;
    endHelloPhases();
    for (SESSION_INFO& session : sessions()) session.bGotUDPPacket = session.bFlag != kSlotFree;
}

void PELX_Handler_HELLO_R_1(const Received& packet) {
    LOG_V("@[_PELX_thread_UDPrecv] MSG = MSG_HELLO1_R, from = %s : %d", packet.ip, packet.hostPort());
    learnAddresses(packet, packet.as<HELLO1_R>().YourAddr);
}

void PELX_Handler_HELLO_R_2(const Received& packet) {
    const auto answer = packet.as<HELLO2_R>();
    LOG_V("@[_PELX_thread_Recv] MSG = MSG_HELLO1_R_2, from = %s:%d(%s), serialNo = %u, instanceID = %u",
          packet.ip, packet.hostPort(), packet.overTcp() ? "TCP" : "UDP", answer.SerialNo, answer.InstanceID);
    learnAddresses(packet, answer.YourAddr);
}

void PELX_Handler_MSG_HELLO1_R_OTHER(const Received& packet) {
    if (!packet.overTcp()) natReceiveFromOther(gNatTrack);
    if (packet.holds<HELLO2_R>()) {
        const auto answer = packet.as<HELLO2_R>();
        LOG_V(
            "@  [_PELX_thread_UDPrecv] MSG = MSG_HELLO1_R_OTHER from %s : %d serialNo = %u, instanceID = %u "
            "(type = %x)",
            packet.ip, packet.hostPort(), answer.SerialNo, answer.InstanceID, packet.header.Type);
    } else {
        LOG_V("@  [_PELX_thread_UDPrecv] MSG = MSG_HELLO1_R_OTHER from %s : %d (type = %x)", packet.ip,
              packet.hostPort(), packet.header.Type);
    }
    const ControlLock lock;
    endHelloPhases();
}

namespace pelx {

sockaddr_in localAddress() {
    const Lock lock(gLocalAddrLock);
    return gLocalAddr;
}

void resetLocalAddress() {
    const Lock lock(gLocalAddrLock);
    gLocalAddr = {};
}

void moveLocalPort(uint16_t hostPort) {
    const Lock lock(gLocalAddrLock);
    if (gLocalAddr.sin_port != 0) gLocalAddr.sin_port = htons(hostPort);
}

}  // namespace pelx
