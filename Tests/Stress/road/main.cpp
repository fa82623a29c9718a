// The main road (start, connect, AV, RDT, tunnel, stop) with one of the library's allocations failing at a
// time: each road must end in success or an error code, with the bytes that arrived those sent, and no
// crash, hang or leak. A first road counts the allocations; then the N-th fails, for every N within the
// stride. Each road runs in a process and a network of its own, with a device of its own.
//
//     pelx-allocation-road [--stride S] [--jobs J] [--side client|device] [--openssl yes|no] [--only N]
//
// The side is where allocations fail: the client that travels (the default) or the device that serves it.
// Counted are the calls of the platform allocator from the library's own code, and with --openssl yes
// OpenSSL's own allocations too; what libcurl and json-c allocate themselves is left out.
#include <sched.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <exception>
#include <functional>
#include <map>
#include <string_view>

#include "../device.h"
#include "failing_allocator.h"
#include "networks.h"
#include "peer_process.h"
#include "private_network.h"
#include "road.h"

extern "C" const char* __asan_default_options() {
    return "allocator_may_return_null=1:detect_stack_use_after_return=1";
}

extern "C" const char* __ubsan_default_options() {
    return "halt_on_error=1:print_stacktrace=1";
}

namespace {

enum class Side { Client, Device };

/// Every road has a network of its own.
constexpr uint16_t kLocalPort = 21000;

struct Options {
    int64_t stride = 1;
    int jobs = 3;
    Side side = Side::Client;
    bool openSsl = false;
    int64_t only = 0;  ///< the one allocation to fail, to look again at a fault that a run reported
};

Options parse(int argc, char** argv) {
    Options options;
    for (int i = 1; i + 1 < argc; i += 2) {
        const std::string_view name = argv[i];
        if (name == "--stride") {
            options.stride = std::max<int64_t>(1, std::atoll(argv[i + 1]));
        } else if (name == "--jobs") {
            options.jobs = std::max(1, std::atoi(argv[i + 1]));
        } else if (name == "--only") {
            options.only = std::atoll(argv[i + 1]);
        } else if (name == "--openssl") {
            options.openSsl = std::string_view(argv[i + 1]) == "yes";
        } else if (name == "--side") {
            options.side = std::string_view(argv[i + 1]) == "device" ? Side::Device : Side::Client;
        } else {
            std::fprintf(stderr,
                         "usage: pelx-allocation-road [--stride S] [--jobs J] [--side client|device] "
                         "[--openssl yes|no] [--only N]\n");
            std::exit(2);
        }
    }
    return options;
}

/// Any road takes seconds; one that takes this long hangs.
constexpr unsigned kHangSeconds = 150;

/// The device's end of a road: serves one client until the road is over, with its allocation of this
/// number failing, and writes the count of its allocations into the pipe, if there is one. A start that
/// failed is the device's error code.
void serveFailing(lab::Channel& parent, int64_t failing, int pipe) {
    road::failAllocation(failing);
    try {
        stress::serveAsDevice(parent);
    } catch (const std::exception&) {
        std::exit(road::kRefused);  // through the leak check
    }
    const int64_t made = road::allocationsMade();
    if (pipe >= 0 && write(pipe, &made, sizeof made) != sizeof made) std::_Exit(road::kBroken);
}

/// The client's end, with its allocation of this number failing: the road's outcome.
int travelFailing(int64_t failing, int pipe) {
    road::failAllocation(failing);
    const int outcome = road::travel(kLocalPort);
    const int64_t made = road::allocationsMade();
    if (pipe >= 0 && write(pipe, &made, sizeof made) != sizeof made) return road::kBroken;
    return outcome;
}

/// Both ends in a network of their own, so that roads run side by side; the device's outcome counts
/// unless the client's is worse.
int travelBeside(const lab::Peer::Body& device, const std::function<int()>& client) {
    lab::checked(unshare(CLONE_NEWNET), "a network of the road's own");
    lab::shell("ip link set lo up");
    lab::useOneHost();
    lab::Peer peer(device);
    try {
        peer.meet("online");
    } catch (const std::exception&) {
        // The device's start failed: its status tells whether that was an error code.
    }
    const int outcome = peer.running() ? client() : road::kRefused;
    const int status = peer.join(std::chrono::seconds(kHangSeconds));
    if (status != 0 && status != road::kRefused) return status;
    return outcome == road::kComplete && status == road::kRefused ? road::kRefused : outcome;
}

/// A road in a child process, with the allocation of this number failing on the side given: its process
/// ID. The count of allocations on that side goes into the pipe, if there is one.
pid_t startRoad(const Options& options, int64_t failing, int pipe = -1) {
    const pid_t pid = fork();
    if (pid != 0) return pid;
    alarm(kHangSeconds);
    int outcome = road::kBroken;
    if (options.openSsl && !road::countOpenSsl()) std::_Exit(outcome);
    try {
        if (options.side == Side::Client) {
            outcome = travelBeside([](lab::Channel& parent) { stress::serveAsDevice(parent); },
                                   [&] { return travelFailing(failing, pipe); });
        } else {
            outcome = travelBeside([&](lab::Channel& parent) { serveFailing(parent, failing, pipe); },
                                   [] { return road::travel(kLocalPort); });
        }
    } catch (const std::exception& error) {
        std::fprintf(stderr, "road: %s\n", error.what());
    }
    std::exit(outcome);  // through the leak check
}

std::string describe(int status) {
    if (WIFSIGNALED(status) && WTERMSIG(status) == SIGALRM) return "a hang";
    if (WIFSIGNALED(status)) return "killed by signal " + std::to_string(WTERMSIG(status));
    switch (WEXITSTATUS(status)) {
        case road::kWrongBytes:
            return "wrong bytes";
        default:
            return "status " + std::to_string(WEXITSTATUS(status));
    }
}

}  // namespace

int main(int argc, char** argv) {
    const Options options = parse(argc, argv);
    lab::enterPrivateNetwork(argv);
    try {
        int counts[2];
        if (pipe(counts) != 0) throw std::runtime_error("no pipe");

        int status = 0;
        const pid_t counting = startRoad(options, 0, counts[1]);
        close(counts[1]);  // so that a road that died answers no count rather than never
        waitpid(counting, &status, 0);
        int64_t total = 0;
        if (!WIFEXITED(status) || WEXITSTATUS(status) != road::kComplete ||
            read(counts[0], &total, sizeof total) != sizeof total) {
            std::fprintf(stderr, "road: the road without a failure ends with %s\n", describe(status).c_str());
            return 1;
        }
        std::printf("road: %lld allocations of the %s%s, every %lld failing in turn\n",
                    static_cast<long long>(total), options.side == Side::Client ? "client" : "device",
                    options.openSsl ? " and its OpenSSL" : "", static_cast<long long>(options.stride));
        std::fflush(stdout);

        std::map<pid_t, int64_t> running;
        int faults = 0, complete = 0, refused = 0;
        const auto collect = [&] {
            const pid_t pid = wait(&status);
            const int64_t failing = running.at(pid);
            running.erase(pid);
            if (WIFEXITED(status) && WEXITSTATUS(status) == road::kComplete) {
                ++complete;
            } else if (WIFEXITED(status) && WEXITSTATUS(status) == road::kRefused) {
                ++refused;
            } else {
                ++faults;
                std::fprintf(stderr, "road: with allocation %lld failing: %s\n",
                             static_cast<long long>(failing), describe(status).c_str());
            }
        };
        const int64_t first = options.only > 0 ? options.only : 1;
        const int64_t last = options.only > 0 ? options.only : total;
        for (int64_t failing = first; failing <= last; failing += options.stride) {
            if (static_cast<int>(running.size()) >= options.jobs) collect();
            running.emplace(startRoad(options, failing), failing);
        }
        while (!running.empty()) collect();
        std::printf("road: %d complete, %d ended on an error code, %d faults\n", complete, refused, faults);
        return faults == 0 ? 0 : 1;
    } catch (const std::exception& error) {
        std::fprintf(stderr, "road: %s\n", error.what());
        return 2;
    }
}
