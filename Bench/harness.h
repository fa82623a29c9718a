// What all benchmarks share. One measures the library and a peer by turns, each time in two fresh processes
// on two hosts, and answers the medians. main.cpp lists the benchmarks and prints their table.
#pragma once

#include <array>
#include <chrono>
#include <functional>
#include <string>
#include <vector>

#include "channel.h"
#include "host.h"

namespace bench {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

struct Goal {
    /// kReportOnly: a figure that the protocol's own timers decide, shown without a bound.
    enum Kind { kRatioAtLeast, kRatioAtMost, kAtLeast, kAtMost, kReportOnly } kind;
    double bound;
};

struct Medians {
    double ours;
    double peer;
    /// What kept them from being measured; empty when they were.
    std::string failure;
};

/// One row of the table.
struct Figure {
    std::string what;
    std::string unit;
    std::string peerName;
    Medians medians;
    Goal goal;
    /// The least that the peer plainly does here. A peer's figure below it tells that the peer did not work,
    /// not how well it works, so the row is not measured.
    double peerFloor = 0;
};

/// One of the two processes of a measurement.
struct Side {
    bool isDevice;
    std::string otherAddress;
    lab::Channel& parent;

    /// Returns once the other side has come as far, doing `meanwhile`, which must return soon, until then.
    void meet(const std::function<void()>& meanwhile = {}) const;
};

/// Runs in a process of its own. The client's answer is the measurement, and the device's is not used.
using Play = std::function<double(const Side& side)>;

/// Runs the play on both hosts at once.
double measure(const lab::Host& device, const lab::Host& client, const Play& play);

/// Several figures of one run, from each side; the play says which is which. As many as the soak gives.
using Answers = std::array<double, 16>;
using PlayMany = std::function<Answers(const Side& side)>;

struct BothAnswers {
    Answers device;
    Answers client;
};

/// `atMeeting` runs in this process each time both sides have met, with the count of meetings so far,
/// before either goes on: the place to change the network between the steps of a play.
BothAnswers measureMany(const lab::Host& device, const lab::Host& client, const PlayMany& play,
                        const std::function<void(int meetings)>& atMeeting = {});

/// Takes turns, so that the machine's changing load falls on both alike. A measurement that fails leaves
/// the medians with what failed, and the benchmark goes on to its other figures.
Medians compare(int rounds, const std::function<double()>& ours, const std::function<double()>& peer);

double median(std::vector<double> values);

inline double secondsOf(Clock::duration duration) {
    return std::chrono::duration<double>(duration).count();
}

/// The user and system time that this process has taken.
double cpuSeconds();

/// Memory that this process alone holds. A side is forked from the benchmark, whose pages it shares until it
/// writes them, so this is what the side has taken and touched, not the program's own.
double privateMebibytes();

/// Of that, what it has written: without the pages of code that it reads in as it first runs them.
double privateDirtyMebibytes();

/// Throws unless a step of a benchmark worked.
void require(bool worked, const char* step);

}  // namespace bench
