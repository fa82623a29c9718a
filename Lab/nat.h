// The kinds of router that a site can be behind, as firewall rules.
#pragma once

#include <cstdint>
#include <string>

namespace lab {

enum class Nat {
    Open,               ///< none: the hosts have public addresses
    FullCone,           ///< anybody reaches a port that has sent something
    AddressRestricted,  ///< any port of an address that was sent to
    PortRestricted,     ///< only the address and port that were sent to
    Symmetric,          ///< the same, and each destination sees another, random port
    UdpBlocked,         ///< only TCP passes
};

/// The public UDP ports that a symmetric NAT picks from.
struct PortRange {
    uint16_t first = 1024;
    uint16_t last = 65535;
};

/// The name of the kind, as it is written above.
const char* toString(Nat nat);

/// The nftables rules for a router whose public interface is "eth0".
std::string natRules(Nat nat, PortRange ports);

}  // namespace lab
