// Runs the benchmarks whose names begin with the argument, or all, and prints one table.
// A missed goal is shown there and is no failure: on a busy machine it says little.
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <string_view>

#include "av_stream_bench.h"
#include "connect_bench.h"
#include "private_network.h"
#include "rdt_bench.h"
#include "session_bench.h"
#include "soak_bench.h"
#include "tunnel_bench.h"

namespace bench {
namespace {

constexpr struct {
    const char* name;
    std::vector<Figure> (*run)();
} kBenchmarks[] = {
    {"session-throughput", sessionThroughput},
    {"session-latency", sessionLatency},
    {"session-idle", sessionIdle},
    {"connect-lan", connectOnLan},
    {"connect-p2p", connectByPunching},
    {"connect-relay", connectThroughRelay},
    {"connect-tcp-relay", connectThroughTcpRelay},
    {"connect-try-port", connectByPredictingPorts},
    {"av-stream", avStream},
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

void printRow(const Figure& figure) {
    const auto [ours, peer] = figure.medians;
    const auto [kind, bound] = figure.goal;
    if (kind == Goal::kReportOnly) {
        std::printf("%-44s %10.1f %10.1f  %-10s %6.2f  reported only\n",
                    (figure.what + ", " + figure.unit).c_str(), ours, peer, figure.peerName.c_str(),
                    ours / peer);
        std::fflush(stdout);
        return;
    }
    const bool absolute = kind == Goal::kAtMost || kind == Goal::kAtLeast;
    if (!absolute && !(peer > 0)) {
        // A peer that carried nothing gives no ratio to judge by, not a goal met many times over.
        std::printf("%-44s %10.1f %10.1f  %-10s %6s  not measured: the peer gave no figure\n",
                    (figure.what + ", " + figure.unit).c_str(), ours, peer, figure.peerName.c_str(), "-");
        std::fflush(stdout);
        return;
    }
    const double judged = absolute ? ours : ours / peer;
    const bool wantsMore = kind == Goal::kRatioAtLeast || kind == Goal::kAtLeast;
    const bool met = wantsMore ? judged >= bound : judged <= bound;
    std::printf("%-44s %10.1f %10.1f  %-10s %6.2f  %s %s %g: %s\n",
                (figure.what + ", " + figure.unit).c_str(), ours, peer, figure.peerName.c_str(), ours / peer,
                absolute ? "ours" : "ratio", wantsMore ? ">=" : "<=", bound, met ? "met" : "MISSED");
    std::fflush(stdout);
}

int run(std::string_view wanted) {
    bool found = false;
    for (const auto& benchmark : kBenchmarks) {
        if (!std::string_view(benchmark.name).starts_with(wanted)) continue;
        if (!found) printHeading();
        found = true;
        for (const Figure& figure : benchmark.run()) printRow(figure);
    }
    if (found) return EXIT_SUCCESS;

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
