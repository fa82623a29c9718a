// How long a client takes to reach a device, in round trips of the path: on the LAN, by hole punching
// across two NATs with the servers' help, where only port prediction gets through, and through a relay where
// punching fails.
#pragma once

#include <vector>

#include "harness.h"

namespace bench {

std::vector<Figure> connectOnLan();
std::vector<Figure> connectByPunching();
std::vector<Figure> connectThroughRelay();

/// From a network that lets no UDP through.
std::vector<Figure> connectThroughTcpRelay();

/// From behind a port-restricted NAT to a device behind a symmetric one that may pick any port.
std::vector<Figure> connectByPredictingPorts();

}  // namespace bench
