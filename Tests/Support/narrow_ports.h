// Ports for a symmetric NAT between which port prediction cannot miss, for tests that need its direct path.
#pragma once

#include "world.h"

namespace test {

// The symmetric NAT gives each server 20 ports of its own, so that no two of them can see the same one and
// take the NAT for a port-restricted one, and gives the next 460 to what goes to the peer. The symmetric
// side holds 230 of those towards the peer, so each knock of the port-restricted side that lands among them
// finds one with odds of one half. Its sweep around a port that a server saw reaches them within 60 steps
// and crosses at least 280 of them: the first 100 of these knocks all miss with odds of 2^-100, so a miss
// is a fault.
inline constexpr int kPortsPerServer = 20;
inline constexpr int kFirstPortTowardsPeer = 40060;
inline constexpr int kPortsTowardsPeer = 460;

/// Narrows the ports of the symmetric site's router, towards the servers and towards the other site.
void narrowPorts(const lab::World& world, const lab::Site& symmetric, const lab::Site& other);

}  // namespace test
