// This machine's IPv4 interfaces, read anew from the system on every call, from any thread.
#pragma once

#include <cstdint>

#include "pelx/export.h"

struct ifaddrs;

inline constexpr int32_t QOVA_MAX_INTERFACES = 10;

/// One entry for each address of an interface that is up and no loopback.
struct st_InterfaceInfo {
    uint8_t nV4InterfaceCnt;
    char abV4MAC[QOVA_MAX_INTERFACES][18];     ///< Such as "02:00:5E:10:00:01".
    uint8_t abMAC[QOVA_MAX_INTERFACES][6];     ///< Zero when the interface has none.
    uint32_t nV4IP[QOVA_MAX_INTERFACES];       ///< In network order.
    uint32_t nV4Netmask[QOVA_MAX_INTERFACES];  ///< In network order.
};

PELX_BEGIN_EXPORTS

/// Returns the number of entries, which is 0 when the system cannot be asked.
int32_t qova_Net_GetInterfaceInfo(st_InterfaceInfo* psInterfaceInfo);

/// The hardware address of the first link-layer entry of the named interface. False, with the bytes left
/// alone, when it has none.
bool getMac(const ifaddrs* entries, const char* name, uint8_t (&mac)[6]);

PELX_END_EXPORTS
