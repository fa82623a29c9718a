// How long a client takes to reach a device, in round trips of the path: on the LAN, and by hole punching
// across two NATs with the servers' help.
#pragma once

#include <vector>

#include "harness.h"

namespace bench {

std::vector<Figure> connectOnLan();
std::vector<Figure> connectByPunching();

}  // namespace bench
