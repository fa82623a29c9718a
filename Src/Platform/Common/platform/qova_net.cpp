#include "qova_net.h"

#include <ifaddrs.h>
#include <net/if.h>
#include <netinet/in.h>
#include <netpacket/packet.h>

#include <cstring>

#include "qova_log.h"
#include "qova_platform.h"
#include "scope.h"

namespace {

constexpr pelx::LogSource kLog{MODULE_GLOBAL, "PELX Net"};

bool hasFamily(const sockaddr* address, int family) {
    return address != nullptr && address->sa_family == family;
}

bool isUsable(const ifaddrs& entry) {
    const bool isUp = (entry.ifa_flags & IFF_UP) != 0;
    const bool isLoopback = (entry.ifa_flags & IFF_LOOPBACK) != 0;
    return isUp && !isLoopback && hasFamily(entry.ifa_addr, AF_INET);
}

uint32_t ipOf(const sockaddr* address) {
    return address != nullptr ? reinterpret_cast<const sockaddr_in*>(address)->sin_addr.s_addr : 0;
}

void formatMac(char (&text)[18], const uint8_t (&mac)[6]) {
    qova_platform_snprintf(text, sizeof text, "%02hhX:%02hhX:%02hhX:%02hhX:%02hhX:%02hhX", mac[0], mac[1],
                           mac[2], mac[3], mac[4], mac[5]);
}

}  // namespace

bool getMac(const ifaddrs* entries, const char* name, uint8_t (&mac)[6]) {
    for (const ifaddrs* entry = entries; entry != nullptr; entry = entry->ifa_next) {
        if (!hasFamily(entry->ifa_addr, AF_PACKET) || std::strcmp(entry->ifa_name, name) != 0) continue;
        std::memcpy(mac, reinterpret_cast<const sockaddr_ll*>(entry->ifa_addr)->sll_addr, sizeof mac);
        return true;
    }
    return false;
}

int32_t qova_Net_GetInterfaceInfo(st_InterfaceInfo* psInterfaceInfo) {
    if (psInterfaceInfo == nullptr) return 0;
    st_InterfaceInfo& info = *psInterfaceInfo;
    info = {};

    ifaddrs* first = nullptr;
    if (getifaddrs(&first) != 0) return 0;
    const pelx::Handle<ifaddrs, freeifaddrs> entries(first);

    for (const ifaddrs* entry = first; entry != nullptr; entry = entry->ifa_next) {
        if (!isUsable(*entry)) continue;
        const uint8_t at = info.nV4InterfaceCnt++;
        info.nV4IP[at] = ipOf(entry->ifa_addr);
        info.nV4Netmask[at] = ipOf(entry->ifa_netmask);
        if (!getMac(first, entry->ifa_name, info.abMAC[at])) LOG_E("getMac [%s] fail.", entry->ifa_name);
        formatMac(info.abV4MAC[at], info.abMAC[at]);
        if (info.nV4InterfaceCnt == QOVA_MAX_INTERFACES) break;
    }
    return info.nV4InterfaceCnt;
}
