// What one TCP connection through the tunnel carries and how fast it answers, between two hosts of one
// LAN, beside the bare reliable stream that the tunnel runs on.
#pragma once

#include "harness.h"

namespace bench {

/// Bulk on a direct link, against a bare stream.
std::vector<Figure> tunnelDirect();

/// A small write echoed by the device's service, against the same on a bare stream.
std::vector<Figure> tunnelEcho();

}  // namespace bench
