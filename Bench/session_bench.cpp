#include "session_bench.h"

#include <sys/resource.h>

#include <array>
#include <thread>

#include "networks.h"
#include "pelx/core.h"
#include "pipes.h"

namespace bench {
namespace {

constexpr auto kBusyTime = 1s;
constexpr int kBusyRounds = 5;

/// A whole number of the two-second periods in which alive messages go out.
constexpr auto kIdleTime = 4s;
constexpr auto kSettlingTime = 500ms;

using FullDatagram = std::array<char, PELX_MAX_PACKET_SIZE>;
using SmallDatagram = std::array<char, 32>;

/// What one side does with its end of the pipe.
using Part = double (*)(Pipe& pipe);

Medians compareOnLan(int rounds, OpenPipe peer, Part devicePart, Part clientPart) {
    lab::Lan lan;
    const lab::Host device = lan.addHost();
    const lab::Host client = lan.addHost();
    const auto over = [&](OpenPipe open) {
        return measure(device, client, [&](const Side& side) {
            const std::unique_ptr<Pipe> pipe = open(side);
            const double answer = (side.isDevice ? devicePart : clientPart)(*pipe);
            side.meet();
            return answer;
        });
    };
    return compare(
        rounds, [&] { return over(openSession); }, [&] { return over(peer); });
}

double flood(Pipe& pipe) {
    const FullDatagram datagram{};
    for (const auto end = Clock::now() + kBusyTime; Clock::now() < end;) pipe.send(datagram);
    return 0;
}

/// Timed from the first arrival to the last, so a reader that lags behind its queue gains nothing.
double megabytesPerSecond(Pipe& pipe) {
    FullDatagram buffer;
    require(pipe.receive(buffer) > 0, "receiving the first datagram");
    const auto first = Clock::now();
    auto last = first;
    size_t bytes = 0;
    while (const size_t size = pipe.receive(buffer)) {
        bytes += size;
        last = Clock::now();
    }
    return static_cast<double>(bytes) / 1e6 / secondsOf(last - first);
}

double echo(Pipe& pipe) {
    SmallDatagram datagram;
    while (pipe.receive(datagram) > 0) pipe.send(datagram);
    return 0;
}

double roundTripMicroseconds(Pipe& pipe) {
    SmallDatagram datagram{};
    std::vector<double> trips;
    for (const auto end = Clock::now() + kBusyTime; Clock::now() < end;) {
        const auto sent = Clock::now();
        pipe.send(datagram);
        require(pipe.receive(datagram) > 0, "receiving the echo");
        trips.push_back(1e6 * secondsOf(Clock::now() - sent));
    }
    return median(trips);
}

/// Of all this process's threads. Each sleep ends in one wake-up.
long countSleeps() {
    rusage usage{};
    getrusage(RUSAGE_SELF, &usage);
    return usage.ru_nvcsw;
}

double wakeUpsPerSecond(Pipe& /*pipe*/) {
    std::this_thread::sleep_for(kSettlingTime);
    const long before = countSleeps();
    std::this_thread::sleep_for(kIdleTime);
    const long ofThisThread = 1;
    return static_cast<double>(countSleeps() - before - ofThisThread) / secondsOf(kIdleTime);
}

}  // namespace

std::vector<Figure> sessionThroughput() {
    const Medians medians = compareOnLan(kBusyRounds, openPlainUdp, flood, megabytesPerSecond);
    return {{"1388-byte datagrams read", "MB/s", "plain UDP", medians, {Goal::kRatioAtLeast, 0.7}}};
}

std::vector<Figure> sessionLatency() {
    const Medians medians = compareOnLan(kBusyRounds, openPlainUdp, echo, roundTripMicroseconds);
    return {{"Round trip of 32 bytes", "us", "plain UDP", medians, {Goal::kRatioAtMost, 5}}};
}

std::vector<Figure> sessionIdle() {
    const Medians medians = compareOnLan(1, openSrt, wakeUpsPerSecond, wakeUpsPerSecond);
    return {{"Idle session", "wake-ups/s", "SRT", medians, {Goal::kAtMost, 25}}};
}

}  // namespace bench
