#include "connect/server_entries.h"

#include <algorithm>

#include "core/core_log.h"
#include "core/wall_time.h"
#include "servers/server_lists.h"
#include "session/record_search.h"

using namespace pelx;

namespace {

std::span<SERVER_INFO> entriesOf(SESSION_INFO& session) {
    return session.tServerInfo;
}

}  // namespace

SERVER_INFO* pelx::serverEntry(SESSION_INFO& session, const pelx_ip_addr& address, e_SockMode mode) {
    return firstRecord(entriesOf(session), [&](const SERVER_INFO& entry) {
        return (mode == TCP_V4 ? entry.TcpAddr : entry.UDPAddr) == address;
    });
}

int8_t pelx::deviceStatusCode(MessageType type) {
    switch (type) {
        case MSG_DEVICE_NOT_LOGIN:
            return PELX_ER_CAN_NOT_FIND_DEVICE;
        case MSG_DEVICE_IS_SLEEP:
            return PELX_ER_DEVICE_IS_SLEEP;
        default:
            return kServerKnowsDevice;
    }
}

void _UpdateUdpServerList(SESSION_INFO& session) {
    // Connects to many devices can push the UID out of its cache, so a list that was found is kept to.
    const LockedServers servers(session.nServerIndex >= 0 ? session.nServerIndex
                                                          : _SearchServerListIndex(session.UID));
    if (!servers) {
        LOG_E("[_UpdateUdpServerList] _SearchServerListIndex failed!");
        return;
    }
    const size_t count = std::min(servers.size(), std::size(session.tServerInfo));
    for (size_t index = 0; index < count; ++index) {
        const pelx_ip_addr& address = servers[index].pAddrv6;
        if (serverEntry(session, address, UDP_V4) == nullptr) session.tServerInfo[index].UDPAddr = address;
    }
}

void _UpdateServerProtocolVersion(SESSION_INFO& session, const pelx_ip_addr& sender, uint8_t version,
                                  e_SockMode mode) {
    SERVER_INFO* entry = serverEntry(session, sender, mode);
    if (entry == nullptr) return;
    LOG_D("[_UpdateServerProtocolVersion] %s version[%d]", mode == TCP_V4 ? "TCP" : "UDP", version);
    entry->nVersion = version;
    if (mode == UDP_V4 && session.nFirstRespondServerIndex < 0) {
        session.nFirstRespondServerIndex = entryIndex(session, *entry);
    }
}

void _UpdateTcpServerPrecheckRStatus(SESSION_INFO& session, const pelx_ip_addr& sender) {
    LOG_D("[_UpdateTcpServerPrecheckRStatus] enter Addr[%s : %u]", AddressText(sender).c_str(), sender.port);
    SERVER_INFO* entry = serverEntry(session, sender, TCP_V4);
    if (entry == nullptr || entry->eTCPConnectState != TCP_PRECHECK_START) return;
    LOG_D("[_UpdateTcpServerPrecheckRStatus] OK index[%d]", entryIndex(session, *entry));
    entry->eTCPConnectState = TCP_RELAY_REQUEST_START;
    entry->nPreMs = 0;
}

void _UpdateDeviceStatus(SESSION_INFO& session, const pelx_ip_addr& sender, MessageType type,
                         int32_t lastLoginMs, uint8_t version) {
    SERVER_INFO* entry = firstRecord(entriesOf(session), [&](const SERVER_INFO& candidate) {
        return candidate.UDPAddr == sender || candidate.TcpAddr == sender;
    });
    if (entry == nullptr) return;
    LOG_D("[_UpdateDeviceStatus] %s index[%d]", entry->UDPAddr == sender ? "UDP" : "TCP",
          entryIndex(session, *entry));
    entry->nErrcode = deviceStatusCode(type);
    entry->nLastLoginTime = lastLoginMs;
    entry->nVersion = version;
    stampOnce(session.tvFirstSleep);
}
