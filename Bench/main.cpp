// Runs the benchmarks whose names begin with the argument, or all, and prints one table.
// A missed goal is shown there and is no failure: on a busy machine it says little. A row that is no
// measurement, because a benchmark failed or a peer did not work, is shown as such, the other benchmarks
// still run, and the exit status is a failure.
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <string>
#include <string_view>

#include "av_large_frame_bench.h"
#include "av_stream_bench.h"
#include "connect_bench.h"
#include "private_network.h"
#include "rdt_bench.h"
#include "session_bench.h"
#include "soak_bench.h"
#include "tunnel_bench.h"

namespace bench {
namespace {

struct Benchmark {
    const char* name;
    std::vector<Figure> (*run)();
};

constexpr Benchmark kBenchmarks[] = {
    {"session-throughput", sessionThroughput},
    {"session-latency", sessionLatency},
    {"session-idle", sessionIdle},
    {"connect-lan", connectOnLan},
    {"connect-p2p", connectByPunching},
    {"connect-relay", connectThroughRelay},
    {"connect-tcp-relay", connectThroughTcpRelay},
    {"connect-try-port", connectByPredictingPorts},
    {"av-stream", avStream},
    {"av-large-frame", avLargeFrame},
    {"rdt-direct", rdtDirect},
    {"rdt-lossy", rdtLossy},
    {"rdt-echo", rdtEcho},
    {"rdt-streams", rdtStreams},
    {"tunnel-direct", tunnelDirect},
    {"tunnel-echo", tunnelEcho},
    {"soak", soak},
    {"fanout", fanOut},
};

void printHeading() {
    std::printf("%-44s %10s %10s  %-10s %6s  %s\n", "", "ours", "peer", "", "ratio", "goal");
}

bool isRatio(Goal::Kind kind) {
    return kind == Goal::kRatioAtLeast || kind == Goal::kRatioAtMost;
}

std::string formatted(const char* format, double value) {
    char text[100];
    std::snprintf(text, sizeof text, format, value);
    return text;
}

/// Why the peer's figure says nothing of the peer, or an empty text when it is a measurement.
std::string peerFault(const Figure& figure) {
    const double peer = figure.medians.peer;
    if (figure.peerFloor > 0 && !(peer >= figure.peerFloor))
        return formatted("under %.1f, far less than the peer plainly does here", figure.peerFloor);
    // A peer that carried nothing gives no ratio to judge by, not a goal met many times over.
    if (isRatio(figure.goal.kind) && !(peer > 0)) return "the peer gave no figure";
    return {};
}

/// The judgement of a measured row.
std::string verdict(const Figure& figure) {
    const auto& [ours, peer, failure] = figure.medians;
    const auto [kind, bound] = figure.goal;
    if (kind == Goal::kReportOnly) return "reported only";
    const double judged = isRatio(kind) ? ours / peer : ours;
    const bool wantsMore = kind == Goal::kRatioAtLeast || kind == Goal::kAtLeast;
    const bool met = wantsMore ? judged >= bound : judged <= bound;
    return std::string(isRatio(kind) ? "ratio " : "ours ") + (wantsMore ? ">= " : "<= ") +
           formatted("%g: ", bound) + (met ? "met" : "MISSED");
}

void printLine(const std::string& label, const std::string& ours, const std::string& peer,
               const std::string& peerName, const std::string& ratio, const std::string& goal) {
    std::printf("%-44s %10s %10s  %-10s %6s  %s\n", label.c_str(), ours.c_str(), peer.c_str(),
                peerName.c_str(), ratio.c_str(), goal.c_str());
    std::fflush(stdout);
}

/// Prints one row of the table, and answers whether it is a measurement.
bool printRow(const Figure& figure) {
    const std::string label = figure.what + ", " + figure.unit;
    const auto& [ours, peer, failure] = figure.medians;
    if (!failure.empty()) {
        printLine(label, "-", "-", figure.peerName, "-", "FAILED: " + failure);
        return false;
    }
    const std::string fault = peerFault(figure);
    const std::string ratio = fault.empty() ? formatted("%.2f", ours / peer) : "-";
    printLine(label, formatted("%.1f", ours), formatted("%.1f", peer), figure.peerName, ratio,
              fault.empty() ? verdict(figure) : "not measured: " + fault);
    return fault.empty();
}

/// Runs one benchmark and prints its rows, or one row that says why it failed as a whole. Answers whether
/// every row is a measurement.
bool runOne(const Benchmark& benchmark) {
    try {
        bool measured = true;
        for (const Figure& figure : benchmark.run()) measured &= printRow(figure);
        return measured;
    } catch (const std::exception& error) {
        printLine(benchmark.name, "-", "-", "", "-", std::string("FAILED: ") + error.what());
        return false;
    }
}

int run(std::string_view wanted) {
    int found = 0;
    int unmeasured = 0;
    for (const auto& benchmark : kBenchmarks) {
        if (!std::string_view(benchmark.name).starts_with(wanted)) continue;
        if (found++ == 0) printHeading();
        if (!runOne(benchmark)) ++unmeasured;
    }
    if (found > 0 && unmeasured > 0)
        std::fprintf(stderr, "pelx_bench: %d of %d benchmarks have rows that are no measurement\n",
                     unmeasured, found);
    if (found > 0) return unmeasured > 0 ? EXIT_FAILURE : EXIT_SUCCESS;

    std::fputs("No benchmark has that name. There are:\n", stderr);
    for (const auto& benchmark : kBenchmarks) std::fprintf(stderr, "  %s\n", benchmark.name);
    return EXIT_FAILURE;
}

}  // namespace
}  // namespace bench

int main(int argc, char** argv) {
    try {
        lab::enterPrivateNetwork(argv);
        return bench::run(argc > 1 ? argv[1] : "");
    } catch (const std::exception& error) {
        std::fprintf(stderr, "pelx_bench: %s\n", error.what());
        return EXIT_FAILURE;
    }
}
