// The masters that one session asks. Every session has a table of its own, so connects for different regions
// or roles never disturb each other, and a lookup that ends replaces a table in one step.
#pragma once

#include <array>

#include "wire/address.h"

enum MASTER_RESOLVE_STATUS : int32_t { NOT_RESOLVED, RESOLVE_SUCCESS, RESOLVE_FAILED };
using PELXMasterResolveStatus_e = MASTER_RESOLVE_STATUS;

/// With the masters' UDP port, or with none in an entry that is not in use.
using MasterAddr = pelx_ip_addr;

namespace pelx {

inline constexpr int32_t kMaxMasters = 12;

/// IPv4 addresses come first.
using MasterTable = std::array<MasterAddr, kMaxMasters>;

/// Holds every name that DNS can.
using HostName = char[256];

struct SessionMasters {
    MASTER_RESOLVE_STATUS status = NOT_RESOLVED;
    HostName wanted{};  ///< Empty unless the session waits for a lookup.
    MasterTable table{};
};

/// Our sockets are IPv4, so other masters are passed over.
inline bool isReachable(const MasterAddr& master) {
    return master.isSet() && master.ip_ver == pelx_ip_addr::kIPv4;
}

}  // namespace pelx
