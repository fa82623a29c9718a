#include "Support/narrow_ports.h"

#include <string>

namespace test {
namespace {

std::string mapping(const std::string& destination, int firstPort, int count) {
    return "oifname eth0 ip daddr " + destination +
           " meta l4proto udp masquerade to :" + std::to_string(firstPort) + "-" +
           std::to_string(firstPort + count - 1) + " fully-random\n";
}

}  // namespace

/// The router's own chain comes before the NAT's, and the first chain that maps a flow is the one that
/// counts.
void narrowPorts(const lab::World& world, const lab::Site& symmetric, const lab::Site& other) {
    std::string rules = "table ip narrow {\nchain towardsFew {\ntype nat hook postrouting priority 98;\n";
    for (int server = 0; server < 3; ++server) {
        rules += mapping(world.servers.address(server), 40000 + server * kPortsPerServer, kPortsPerServer);
    }
    rules += mapping(other.gateway().address(), kFirstPortTowardsPeer, kPortsTowardsPeer) + "}\n}\n";
    symmetric.gateway().shell("nft -f -", rules);
}

}  // namespace test
