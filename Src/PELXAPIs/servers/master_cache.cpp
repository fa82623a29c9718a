#include "servers/master_cache.h"

#include "bytes.h"
#include "core/core_log.h"
#include "core/running.h"
#include "core/stamps.h"
#include "pelx/core/types.h"

using namespace pelx;

namespace {

constexpr uint16_t kMasterUdpPort = 10240;
constexpr time_t kCacheSeconds = 60;

struct Lookup {
    HostName name{};
    time_t second = 0;
    MasterTable table{};
};

/// A process has a name for each region and role that it uses.
std::array<Lookup, 8> gLookups;

Lookup* findLookup(const char* name) {
    const auto found = std::find_if(gLookups.begin(), gLookups.end(),
                                    [name](const Lookup& lookup) { return textOf(lookup.name) == name; });
    return found != gLookups.end() && name[0] != '\0' ? &*found : nullptr;
}

Lookup& oldestLookup() {
    return *std::min_element(gLookups.begin(), gLookups.end(),
                             [](const Lookup& a, const Lookup& b) { return a.second < b.second; });
}

void remember(const char* name, const MasterTable& table) {
    const Lock lock(gMasterCacheLock);
    Lookup* known = findLookup(name);
    Lookup& lookup = known != nullptr ? *known : oldestLookup();
    copyText(lookup.name, name);
    lookup.second = stampNow().tv_sec;
    lookup.table = table;
}

std::optional<MasterTable> lookUp(const char* name) {
    LOG_D("look up master domain name");
    pelx_netaddr_list_t* ipv4 = nullptr;
    pelx_netaddr_list_t* ipv6 = nullptr;
    if (pelx_lookup_host(name, &ipv4, &ipv6) != PELX_ER_NoERROR) return std::nullopt;

    MasterTable table{};
    int32_t count = 0;
    for (pelx_netaddr_list_t* list : {ipv4, ipv6}) {
        pelx_update_ip(list, table.data(), kMaxMasters, &count);
        pelx_free_host_list(list);
    }
    remember(name, table);
    return table;
}

}  // namespace

Mutex gMasterCacheLock;

bool is_master_cache_availible(const timeval& now, const char* name) {
    const Lock lock(gMasterCacheLock);
    const Lookup* lookup = findLookup(name);
    // A clock that was set back must not keep a result alive until it has caught up.
    return lookup != nullptr && now.tv_sec >= lookup->second && now.tv_sec - lookup->second < kCacheSeconds;
}

int32_t pelx_update_ip(const pelx_netaddr_list_t* list, MasterAddr* table, int32_t maxCount, int32_t* pos) {
    if (list == nullptr || pos == nullptr || *pos >= maxCount) return -1;
    for (const pelx_ip_addr& address : list->addresses) {
        table[(*pos)++] = withHostPort(address, kMasterUdpPort);
        if (*pos == maxCount) {
            LOG_W("[pelx_update_ip] out of range!");
            return -1;
        }
    }
    return 0;
}

int32_t pelx_resolve_master(const char* name, MasterTable& table) {
    if (!coreRunning()) return PELX_ER_NOT_INITIALIZED;
    std::optional<MasterTable> found = cachedMasters(name);
    if (!found) found = lookUp(name);
    if (!found) return PELX_ER_MASTER_NOT_RESOLVED;
    table = *found;
    return PELX_ER_NoERROR;
}

namespace pelx {

std::optional<MasterTable> cachedMasters(const char* name) {
    const Lock lock(gMasterCacheLock);
    const timeval now = stampNow();
    if (!is_master_cache_availible(now, name)) return std::nullopt;
    const Lookup& lookup = *findLookup(name);
    LOG_D("use master ip cache %lu %s\n", static_cast<unsigned long>(now.tv_sec - lookup.second), name);
    return lookup.table;
}

void resetMasterCache() {
    const Lock lock(gMasterCacheLock);
    gLookups.fill({});
}

}  // namespace pelx
