// A camera's video stream, between two hosts of one LAN whose links add a round trip of 40 ms.
#pragma once

#include "harness.h"

namespace bench {

/// 4 Mbit/s at 30 frames a second over DTLS, beside SRT's live mode with AES, with 5% loss each way and
/// without: the frames delivered and how late, the sender's CPU time and memory, the wake-ups of an idle
/// connection, and the highest bit rate that each sustains through the loss.
std::vector<Figure> avStream();

}  // namespace bench
