// How long a client takes to reach a device, in round trips of the path: on the LAN, and by hole punching
// across two NATs with the servers' help, also where only port prediction gets through.
#pragma once

#include <vector>

#include "harness.h"

namespace bench {

std::vector<Figure> connectOnLan();
std::vector<Figure> connectByPunching();

/// From behind a port-restricted NAT to a device behind a symmetric one that may pick any port.
std::vector<Figure> connectByPredictingPorts();

}  // namespace bench
