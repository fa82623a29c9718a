#include "servers/server_lists.h"

#include <algorithm>
#include <cstdlib>

#include "allocation.h"
#include "bytes.h"
#include "core/core_log.h"
#include "core/stamps.h"
#include "device/device_identity.h"
#include "servers/device_cache.h"
#include "session/session_record.h"

using namespace pelx;

namespace {

bool sameGroup(const VPG& a, const VPG& b) {
    return a.VID == b.VID && a.PID == b.PID && a.GID == b.GID;
}

VPG_SERVER_INFO* findIn(std::span<VPG_SERVER_INFO> servers, const pelx_ip_addr& address) {
    const auto found = std::find_if(servers.begin(), servers.end(),
                                    [&](const VPG_SERVER_INFO& server) { return server.pAddrv6 == address; });
    return found != servers.end() ? &*found : nullptr;
}

/// The group's own slot, or else the first free one; -1 when there is neither.
int32_t slotFor(const VPG& group) {
    if (const int32_t index = __Search_VPGServerList(group); index >= 0) return index;
    for (int32_t index = 0; index < MAX_SERVER_LIST_NUMBER; ++index) {
        if (gVPGServerList[index].Size == 0) return index;
    }
    return -1;
}

/// The servers that the list has keep their place and their state. False, and no change, without memory.
bool addServers(VPG_SERVER_LIST& list, std::span<const sockaddr_in> addresses) {
    const size_t room = std::min(list.Size + addresses.size(), kMaxServersPerList);
    Block<VPG_SERVER_INFO> servers = makeBlock<VPG_SERVER_INFO>(room);
    if (!servers) return false;

    size_t count = list.Size;
    std::copy_n(list.server_info, count, servers.get());
    for (const sockaddr_in& received : addresses) {
        if (count == room) break;
        pelx_ip_addr address;
        sockaddr_in_to_pelx_ip_addr(&received, WAN_FLAG_ON, &address);
        if (findIn({servers.get(), count}, address) == nullptr) servers[count++].pAddrv6 = address;
    }
    qova_platform_free(std::exchange(list.server_info, servers.release()));
    list.Size = static_cast<uint16_t>(count);
    return true;
}

void logServers(const VPG_SERVER_LIST& list) {
    for (int32_t index = 0; index < list.Size; ++index) {
        const pelx_ip_addr& address = list.server_info[index].pAddrv6;
        LOG_D("VPG Server [%d] %s : %d", index, AddressText(address).c_str(), address.hostPort());
    }
}

}  // namespace

Mutex gVPGServerListLock;
VPG_SERVER_LIST gVPGServerList[MAX_SERVER_LIST_NUMBER];
std::atomic<bool> gbForceUpdateServerList{false};

int32_t __Search_VPGServerList(const VPG& group) {
    const Lock lock(gVPGServerListLock);
    for (int32_t index = 0; index < MAX_SERVER_LIST_NUMBER; ++index) {
        if (gVPGServerList[index].Size != 0 && sameGroup(gVPGServerList[index].group, group)) return index;
    }
    return -1;
}

int32_t _SearchServerListIndex(const char* uid) {
    const std::optional<VPG> group = groupOf(uid);
    return group ? __Search_VPGServerList(*group) : -1;
}

VPG_SERVER_LIST* getP2PSrvList(const char* uid) {
    const int32_t index = _SearchServerListIndex(uid);
    return index >= 0 ? &gVPGServerList[index] : nullptr;
}

int32_t __Update_VPGServerList(const SERVER_VPG& input, std::span<const sockaddr_in> addresses) {
    LOG_D("@[__Update_VPGServerList] ServerList Size[%d]", static_cast<int32_t>(addresses.size()));
    if (addresses.empty()) return 0;

    const Lock lock(gVPGServerListLock);
    const int32_t index = slotFor(input.group);
    if (index < 0) {
        LOG_W("@[__Update_VPGServerList] already reach MAX_SERVER_LIST_NUMBER[%d]", MAX_SERVER_LIST_NUMBER);
        return -1;
    }
    VPG_SERVER_LIST& list = gVPGServerList[index];
    LOG_D("@[__Update_VPGServerList] got idx [%d], Size[%d]", index, list.Size);
    if (list.Size != 0 && textOf(list.Region) != textOf(input.Region)) {
        LOG_W("[%s] VPG server list [%d] cover! region[%s]->[%s]", __func__, index, list.Region,
              input.Region);
        CleanVPG(index);
    }

    list.group = input.group;
    copyText(list.Region, textOf(input.Region));
    if (!addServers(list, addresses)) {
        if (list.Size == 0) {
            LOG_E("__Update_VPGServerList malloc err");
            return -1;
        }
        LOG_E("__Update_VPGServerList malloc new_server_info err");
        return 0;
    }
    logServers(list);
    list.LastUpdatedTime = stampNow();
    return 0;
}

void CleanVPG(int32_t index) {
    if (index < 0 || index >= MAX_SERVER_LIST_NUMBER) return;
    const Lock lock(gVPGServerListLock);
    qova_platform_free(std::exchange(gVPGServerList[index].server_info, nullptr));
    gVPGServerList[index].Size = 0;
}

void CleanDeviceVPG() {
    const DeviceIdentity self = deviceIdentity();
    const Lock lock(gVPGServerListLock);
    CleanVPG(_SearchServerListIndex(self.uid));
}

bool _get_p2p_server_info(const pelx_ip_addr& host, VPG_SERVER_INFO* out) {
    bool found = false;
    forEachServerAt(host, [&](const VPG_SERVER_INFO& server) {
        if (!found && out != nullptr) *out = server;
        found = true;
    });
    return found;
}

bool _is_p2p_server_ip(const pelx_ip_addr& host) {
    if (!wakeUpLoginEnabled()) return _get_p2p_server_info(host, nullptr);
    LOG_D("[%s] PELX_ENABLE_WAKEUP_LOGIN", __func__);
    return true;
}

void PELX_Update_Server_ProtoVer(const pelx_ip_addr& host, uint8_t version) {
    forEachServerAt(host, [&](VPG_SERVER_INFO& server) {
        server.pProtocolVer = version;
        LOG_D("[PELX_Update_Server_ProtoVer] %s version 0x%X", AddressText(host).c_str(), version);
    });
}

WanAddrChange _CheckDeviceWANAddrLocked(const pelx_ip_addr& server, const sockaddr_in& wan,
                                        uint32_t* portChanges) {
    const Lock lock(gVPGServerListLock);
    VPG_SERVER_INFO* known = findServer(server);
    if (known == nullptr) return WAN_ADDR_UNKNOWN_SERVER;

    const sockaddr_in before = known->pWANAddr;
    if (before.sin_port == 0 || before.sin_addr.s_addr != wan.sin_addr.s_addr) {
        known->pWANAddr = wan;
        return before.sin_port == 0 ? WAN_ADDR_FIRST : WAN_ADDR_OTHER_HOST;
    }
    if (before.sin_port == wan.sin_port) return WAN_ADDR_SAME;
    ++known->pWANPortChangeCount;
    if (portChanges != nullptr) *portChanges = known->pWANPortChangeCount;
    return WAN_ADDR_OTHER_PORT;
}

namespace pelx {

LockedServers::LockedServers(const SESSION_INFO& session) {
    const int32_t found = session.nServerIndex >= 0 ? __Search_VPGServerList(session.nServerGroup) : -1;
    take(found >= 0 ? found : _SearchServerListIndex(session.UID));
}

int32_t rememberServerList(SESSION_INFO& session) {
    const Lock lock(gVPGServerListLock);
    const int32_t index = _SearchServerListIndex(session.UID);
    if (index < 0) return index;
    session.nServerIndex = index;
    session.nServerGroup = gVPGServerList[index].group;
    return index;
}

VPG_SERVER_INFO* findServer(const pelx_ip_addr& address) {
    const Lock lock(gVPGServerListLock);
    for (const VPG_SERVER_LIST& list : gVPGServerList) {
        if (VPG_SERVER_INFO* server = findIn(list.servers(), address)) return server;
    }
    return nullptr;
}

bool wakeUpLoginEnabled() {
    const char* value = std::getenv("PELX_ENABLE_WAKEUP_LOGIN");
    return value != nullptr && std::string_view(value) == "true";
}

void resetServerLists() {
    for (int32_t index = 0; index < MAX_SERVER_LIST_NUMBER; ++index) CleanVPG(index);
    gbForceUpdateServerList = false;
}

}  // namespace pelx
