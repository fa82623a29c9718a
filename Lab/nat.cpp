#include "nat.h"

namespace lab {
namespace {

std::string chain(const std::string& name, const std::string& hook, const std::string& rules) {
    return "chain " + name + " { type " + hook + "; " + rules + "; }\n";
}

/// Remembers who sent out under a key, and lets in whatever matches that key.
std::string cone(const std::string& keyType, const std::string& outgoingKey, const std::string& incomingKey) {
    return "map senders { type " + keyType + " : ipv4_addr; flags dynamic,timeout; timeout 2m; }\n" +
           chain("learn", "filter hook forward priority 0",
                 "oifname eth0 update @senders { " + outgoingKey + " : ip saddr }") +
           chain("admit", "nat hook prerouting priority -100",
                 "iifname eth0 dnat to " + incomingKey + " map @senders");
}

std::string particularRules(Nat nat, PortRange ports) {
    switch (nat) {
        case Nat::FullCone:
            return cone("inet_service", "udp sport", "udp dport");
        case Nat::AddressRestricted:
            return cone("ipv4_addr . inet_service", "ip daddr . udp sport", "ip saddr . udp dport");
        case Nat::Symmetric:
            return chain("scatter", "nat hook postrouting priority 99",
                         "oifname eth0 meta l4proto udp masquerade to :" + std::to_string(ports.first) + "-" +
                             std::to_string(ports.last) + " fully-random");
        case Nat::UdpBlocked:
            return chain("block", "filter hook forward priority 0", "meta l4proto udp drop");
        default:
            return "";
    }
}

}  // namespace

const char* toString(Nat nat) {
    constexpr const char* kNames[] = {"Open",           "FullCone",  "AddressRestricted",
                                      "PortRestricted", "Symmetric", "UdpBlocked"};
    return kNames[static_cast<int>(nat)];
}

std::string natRules(Nat nat, PortRange ports) {
    // Without the guard, a packet that arrives early takes the port that the mapping was about to get.
    return "table ip nat {\n" + chain("guard", "filter hook input priority 0", "iifname eth0 drop") +
           chain("translate", "nat hook postrouting priority 100", "oifname eth0 masquerade") +
           particularRules(nat, ports) + "}";
}

}  // namespace lab
