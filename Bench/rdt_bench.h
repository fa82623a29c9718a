// What the reliable stream carries and how fast it answers, between two hosts of one LAN, beside plain UDP,
// TCP with cubic and with BBR, SRT in file mode and ENet's reliable packets.
#pragma once

#include "harness.h"

namespace bench {

/// Bulk on a direct link, against plain UDP's ceiling and SRT.
std::vector<Figure> rdtDirect();

/// Bulk over a 40 ms round trip, without loss and with 1% and 5% of it each way.
std::vector<Figure> rdtLossy();

/// A small write and a flush, echoed.
std::vector<Figure> rdtEcho();

/// Eight streams of one session at once, against one.
std::vector<Figure> rdtStreams();

}  // namespace bench
