// The record in which the core keeps the address of every server and peer, and its conversions.
// Ports are in network byte order unless a name says otherwise. Stateless.
#pragma once

#include <netinet/in.h>

#include <cstdint>
#include <cstring>

#include "qova_sock.h"

using ip_in_addr = uint8_t[16];

struct pelx_ip_addr {
    enum : uint8_t { kIPv4, kIPv6 };

    uint8_t ip_ver = kIPv4;
    uint8_t reserved = 0;
    uint16_t port = 0;
    ip_in_addr addr{};  ///< An IPv4 address is the first four bytes.

    /// An address without a port marks an empty entry.
    bool isSet() const { return port != 0; }
    uint16_t hostPort() const { return ntohs(port); }
    bool sameHost(const pelx_ip_addr& other) const { return std::memcmp(addr, other.addr, sizeof addr) == 0; }
    bool operator==(const pelx_ip_addr& other) const { return port == other.port && sameHost(other); }
};
static_assert(sizeof(pelx_ip_addr) == 20);

PELX_BEGIN_EXPORTS

/// Fills whichever results are asked for. PELX_ER_INVALID_ARG, and an empty text, when the text does not fit.
int32_t pelx_netaddr_get_content(const pelx_ip_addr* net_addr, int32_t host_name_buf_len, char* host_name,
                                 uint16_t* port, uint8_t* ip_ver);

/// Takes numeric text only, and looks nothing up.
int32_t pelx_netaddr_put_content(const char* host_name, uint16_t port, pelx_ip_addr* net_addr);

/// As pelx::addressOf, but through NAT64 where the network needs it.
int32_t sockaddr_in_to_pelx_ip_addr(const sockaddr_in* sockaddr, WanFlag wan_flag, pelx_ip_addr* ip_addr);

/// Our sockets are IPv4, so their addresses need no change: always 0.
int32_t pelx_convert_to_IPv4_addr(char* addr);

void make_ipv4_sockaddr(sockaddr_in* address, const char* ip, uint16_t port);

/// 0 when address and port are the same, else 1.
int32_t Check_Addr_TheSame(const pelx_ip_addr* a, const pelx_ip_addr* b);

/// The text stays valid until the same thread calls again.
char* ipAddrInt2Str(uint32_t ip);

PELX_END_EXPORTS

namespace pelx {

inline pelx_ip_addr addressOf(const sockaddr_in& socketAddress) {
    pelx_ip_addr address{.port = socketAddress.sin_port};
    std::memcpy(address.addr, &socketAddress.sin_addr, sizeof socketAddress.sin_addr);
    return address;
}

inline pelx_ip_addr addressOf(const sockaddr_in6& socketAddress) {
    pelx_ip_addr address{.ip_ver = pelx_ip_addr::kIPv6, .port = socketAddress.sin6_port};
    std::memcpy(address.addr, &socketAddress.sin6_addr, sizeof address.addr);
    return address;
}

inline sockaddr_in socketAddressOf(const pelx_ip_addr& address) {
    sockaddr_in socketAddress{.sin_family = AF_INET, .sin_port = address.port};
    std::memcpy(&socketAddress.sin_addr, address.addr, sizeof socketAddress.sin_addr);
    return socketAddress;
}

inline pelx_ip_addr withHostPort(pelx_ip_addr address, uint16_t hostPort) {
    address.port = htons(hostPort);
    return address;
}

/// An address without its port as text: `LOG_D("to %s", AddressText(server).c_str())`.
class AddressText {
public:
    explicit AddressText(const pelx_ip_addr& address) {
        pelx_netaddr_get_content(&address, sizeof text_, text_, nullptr, nullptr);
    }
    explicit AddressText(const sockaddr_in& address) : AddressText(addressOf(address)) {}

    const char* c_str() const { return text_; }

private:
    char text_[INET6_ADDRSTRLEN] = "";
};

}  // namespace pelx
