#include "wire/address.h"

#include <cstring>

#include "bytes.h"
#include "pelx/core/types.h"
#include "qova_platform.h"

int32_t pelx_netaddr_get_content(const pelx_ip_addr* net_addr, int32_t host_name_buf_len, char* host_name,
                                 uint16_t* port, uint8_t* ip_ver) {
    if (net_addr == nullptr) return PELX_ER_INVALID_ARG;
    if (host_name != nullptr && host_name_buf_len > 0) {
        host_name[0] = '\0';
        if (net_addr->ip_ver > pelx_ip_addr::kIPv6) return PELX_ER_INVALID_ARG;
        const int32_t family = net_addr->ip_ver == pelx_ip_addr::kIPv4 ? AF_INET : AF_INET6;
        const auto room = static_cast<socklen_t>(host_name_buf_len);
        if (qova_platform_inet_ntop(family, net_addr->addr, host_name, room) == nullptr)
            return PELX_ER_INVALID_ARG;
    }
    if (port != nullptr) *port = net_addr->port;
    if (ip_ver != nullptr) *ip_ver = net_addr->ip_ver;
    return PELX_ER_NoERROR;
}

int32_t pelx_netaddr_put_content(const char* host_name, uint16_t port, pelx_ip_addr* net_addr) {
    if (net_addr == nullptr) return PELX_ER_INVALID_ARG;
    *net_addr = {};
    if (host_name == nullptr) return PELX_ER_INVALID_ARG;

    pelx_ip_addr parsed{.port = port};
    if (qova_platform_inet_pton(AF_INET, host_name, parsed.addr) != 1) {
        parsed.ip_ver = pelx_ip_addr::kIPv6;
        if (qova_platform_inet_pton(AF_INET6, host_name, parsed.addr) != 1) return PELX_ER_INVALID_ARG;
    }
    *net_addr = parsed;
    return PELX_ER_NoERROR;
}

int32_t sockaddr_in_to_pelx_ip_addr(const sockaddr_in* sockaddr, WanFlag wan_flag, pelx_ip_addr* ip_addr) {
    if (sockaddr == nullptr || ip_addr == nullptr) return -1;
    *ip_addr = pelx::addressOf(*sockaddr);

    // On a network with NAT64 the system answers an IPv4 address with the IPv6 one that reaches it.
    sockaddr_storage reachable{};
    qova_Host_Get_Sockaddr(pelx::AddressText(*ip_addr).c_str(), CONN_TYPE_UDP, 0, wan_flag, &reachable);
    if (reachable.ss_family == AF_INET6) {
        *ip_addr = pelx::addressOf(pelx::ByteReader(pelx::bytesOf(reachable)).read<sockaddr_in6>());
        ip_addr->port = sockaddr->sin_port;
    }
    return 0;
}

int32_t pelx_convert_to_IPv4_addr(char* /*addr*/) {
    return 0;
}

void make_ipv4_sockaddr(sockaddr_in* address, const char* ip, uint16_t port) {
    if (address == nullptr) return;
    *address = {.sin_family = AF_INET, .sin_port = port};
    if (ip != nullptr) qova_platform_inet_pton(AF_INET, ip, &address->sin_addr);
}

int32_t Check_Addr_TheSame(const pelx_ip_addr* a, const pelx_ip_addr* b) {
    return a != nullptr && b != nullptr && *a == *b ? 0 : 1;
}

char* ipAddrInt2Str(uint32_t ip) {
    thread_local char text[INET_ADDRSTRLEN];
    qova_platform_inet_ntop(AF_INET, &ip, text, sizeof text);
    return text;
}
