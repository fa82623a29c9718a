// What a session's channel costs, between two hosts of one LAN.
#pragma once

#include "harness.h"

namespace bench {

/// Full-sized datagrams that reach the reader while the writer sends as fast as it can.
std::vector<Figure> sessionThroughput();

/// The round trip of one small datagram.
std::vector<Figure> sessionLatency();

/// How often a connected process wakes while nothing is sent, which is what drains a battery.
std::vector<Figure> sessionIdle();

}  // namespace bench
