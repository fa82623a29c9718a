// This node's addresses and partial MAC address, as its messages carry them. Any thread may call, under any
// of the core's locks.
#pragma once

#include <netinet/in.h>

#include <span>

#include "qova_net.h"

struct LocalNetworkInfo {
    bool isDetected = false;
    int32_t nAddrCount = 0;
    sockaddr_in sLocalAddr[QOVA_MAX_INTERFACES]{};  ///< With the local UDP port; the family stays 0.
    uint32_t nLowerPartialMACAddr = 0;              ///< The first interface's last four octets; never 0.
    uint32_t nHigherPartialMACAddr = 0;             ///< Its first two; never 0.
    uint8_t abMAC[QOVA_MAX_INTERFACES][6]{};

    std::span<const sockaddr_in> addresses() const { return {sLocalAddr, static_cast<size_t>(nAddrCount)}; }
};

PELX_BEGIN_EXPORTS

/// Read it through pelx::localNetwork().
extern LocalNetworkInfo gsLocalNetworkInfo;

/// Reads the interfaces again, unless they are known and there is no local UDP port yet.
void UpdateLocalNetworkInfo();

/// Writes the local UDP port, if there is one, into every address.
void UpdateLocalPort();

PELX_END_EXPORTS

namespace pelx {

/// A consistent copy.
LocalNetworkInfo localNetwork();

/// The next start may be on another network.
void resetLocalNetwork();

}  // namespace pelx
