// What the reliable stream carries and how fast it answers, between two hosts of one LAN, beside plain UDP,
// TCP with cubic and with BBR, SRT in file mode and ENet's reliable packets.
#pragma once

#include "harness.h"
#include "streams.h"

namespace bench {

/// Bulk on a direct link, against plain UDP's ceiling and SRT.
std::vector<Figure> rdtDirect();

/// Bulk over a 40 ms round trip, without loss and with 1% and 5% of it each way.
std::vector<Figure> rdtLossy();

/// A small write and a flush, echoed.
std::vector<Figure> rdtEcho();

/// Eight streams of one session at once, against one.
std::vector<Figure> rdtStreams();

/// The plays of these benchmarks, for others that carry a byte stream: the client's MB/s of a bulk
/// transfer from the device, and its median round trip in microseconds of a small echo.
double streamBulk(const Side& side, Streams& streams);
double streamEcho(const Side& side, Streams& streams);

}  // namespace bench
