#include "servers/host_lookup.h"

#include <optional>

#include "bytes.h"
#include "core/core_log.h"
#include "pelx/core/types.h"

namespace {

std::optional<pelx_ip_addr> hostOf(const addrinfo& result) {
    pelx::ByteReader address(pelx::bytesAt(result.ai_addr, result.ai_addrlen));
    if (result.ai_family == AF_INET) return pelx::addressOf(address.readPadded<sockaddr_in>());
    if (result.ai_family == AF_INET6) return pelx::addressOf(address.readPadded<sockaddr_in6>());
    return std::nullopt;
}

bool repeatsEarlier(const addrinfo* first, const addrinfo* result) {
    uint8_t same = 0;
    for (const addrinfo* earlier = first; earlier != result && same == 0; earlier = earlier->ai_next) {
        check_same_addrinfo(earlier, result, &same);
    }
    return same != 0;
}

/// False without memory.
bool sortByFamily(const addrinfo* first, pelx_netaddr_list_t& ipv4, pelx_netaddr_list_t& ipv6) {
    for (const addrinfo* result = first; result != nullptr; result = result->ai_next) {
        const bool repeated = repeatsEarlier(first, result);
        LOG_D("ai_protocol: %d is_same: %d, r->ai_family: %d", result->ai_protocol, repeated,
              result->ai_family);
        const std::optional<pelx_ip_addr> host = hostOf(*result);
        if (!host) continue;

        const bool isIPv4 = host->ip_ver == pelx_ip_addr::kIPv4;
        LOG_D("%s: %s", isIPv4 ? "sockaddr_v4_MKII" : "sockaddr_v6_MKII", pelx::AddressText(*host).c_str());
        if (!repeated && pelx::tryAppend((isIPv4 ? ipv4 : ipv6).addresses, *host) == nullptr) return false;
    }
    return true;
}

}  // namespace

int32_t pelx_lookup_host(const char* host_name, pelx_netaddr_list_t** ipv4_list,
                         pelx_netaddr_list_t** ipv6_list) {
    auto ipv4 = pelx::makeOwned<pelx_netaddr_list_t>();
    auto ipv6 = pelx::makeOwned<pelx_netaddr_list_t>();
    if (!ipv4 || !ipv6) return PELX_ER_MEM_INSUFFICIENT;

    const addrinfo hints{.ai_family = AF_UNSPEC, .ai_socktype = SOCK_STREAM};
    LOG_D("hints.ai_family: %d\n", hints.ai_family);
    addrinfo* first = nullptr;
    if (qova_platform_getaddrinfo(host_name, nullptr, &hints, &first) != 0)
        return PELX_ER_MASTER_NOT_RESOLVED;
    const pelx::Handle<addrinfo, freeaddrinfo> results(first);
    if (!sortByFamily(first, *ipv4, *ipv6)) return PELX_ER_MEM_INSUFFICIENT;

    if (ipv4_list != nullptr) *ipv4_list = ipv4.release();
    if (ipv6_list != nullptr) *ipv6_list = ipv6.release();
    return PELX_ER_NoERROR;
}

int32_t pelx_free_host_list(pelx_netaddr_list_t* ip_list) {
    if (ip_list == nullptr) return -1;
    pelx::destroy(ip_list);
    return 0;
}

int32_t check_same_addrinfo(const addrinfo* a1, const addrinfo* a2, uint8_t* is_same) {
    if (a1 == nullptr || a2 == nullptr || is_same == nullptr) return PELX_ER_INVALID_ARG;
    const std::optional<pelx_ip_addr> a = hostOf(*a1);
    const std::optional<pelx_ip_addr> b = hostOf(*a2);
    *is_same = a && b && a->ip_ver == b->ip_ver && a->sameHost(*b) ? 1 : 0;
    return PELX_ER_NoERROR;
}
