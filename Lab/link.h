// A link that loses, repeats, reorders, delays and throttles IPv4 packets. It runs in a process of its own,
// so that this one stays free of threads and can go on forking peers.
#pragma once

#include <chrono>
#include <cstdint>

#include "host.h"
#include "peer_process.h"

namespace lab {

/// What happens to the packets of one direction. Chances are from 0 to 1.
struct Impairment {
    double loss = 0;
    double duplication = 0;
    /// The chance that a packet takes `reorderDelay` longer than the others.
    double reordering = 0;
    std::chrono::microseconds reorderDelay = 5ms;
    /// One way, so half of what the link adds to a round trip.
    std::chrono::microseconds delay = 0ms;
    /// Of whole Ethernet frames; 0 for no limit.
    int64_t bitsPerSecond = 0;
    /// A packet that would wait longer than this for its turn at that rate is dropped.
    std::chrono::microseconds queue = 100ms;
    /// The same seed deals the same fates to the same sequence of packets.
    uint32_t seed = 1;
};

class Link {
public:
    /// The interfaces that it joins: towards its host, and towards the network.
    static constexpr const char* kInner = "inner";
    static constexpr const char* kOuter = "outer";

    Link(const Host& wire, const Impairment& eachWay);

    /// In force when it returns, for packets that enter from then on. `{.loss = 1}` cuts the link.
    void set(const Impairment& eachWay) { set(eachWay, eachWay); }
    void set(const Impairment& fromHost, const Impairment& toHost);

private:
    Peer carrier_;
};

}  // namespace lab
