// What a long-lived device costs: the same work repeated many times, and one stream to many viewers.
#pragma once

#include "harness.h"

namespace bench {

/// 1,000 rounds of connect, AV login over DTLS, one second of video, 64 KiB over a reliable stream, stop and
/// close, between two hosts of one LAN: each side's threads, descriptors, allocated blocks and private memory
/// at rounds 100, 500 and 1,000 beside round 10.
std::vector<Figure> soak();

/// One device streams the same video to 1, 16 and 128 viewers: its CPU time and the memory that the
/// viewers took, beside the count times those of one viewer.
std::vector<Figure> fanOut();

}  // namespace bench
