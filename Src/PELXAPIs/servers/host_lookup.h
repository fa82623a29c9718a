// Turns a host name into its IPv4 and IPv6 addresses. Stateless; it blocks for as long as the resolver takes.
#pragma once

#include <netdb.h>

#include "containers.h"
#include "wire/address.h"

/// Never changed once it is handed out, so it needs no lock of its own.
struct pelx_netaddr_list_s {
    pelx::Vector<pelx_ip_addr> addresses;  ///< In the resolver's order, each once, with a port of 0.
};
using pelx_netaddr_list_t = pelx_netaddr_list_s;

PELX_BEGIN_EXPORTS

/// Hands out a new list, perhaps empty, through each pointer that is not null. With
/// PELX_ER_MASTER_NOT_RESOLVED or PELX_ER_MEM_INSUFFICIENT it hands out nothing.
int32_t pelx_lookup_host(const char* host_name, pelx_netaddr_list_t** ipv4_list,
                         pelx_netaddr_list_t** ipv6_list);

/// -1 for null.
int32_t pelx_free_host_list(pelx_netaddr_list_t* ip_list);

/// Whether two of the resolver's results are the same IPv4 or IPv6 host, whatever their ports.
int32_t check_same_addrinfo(const addrinfo* a1, const addrinfo* a2, uint8_t* is_same);

PELX_END_EXPORTS
