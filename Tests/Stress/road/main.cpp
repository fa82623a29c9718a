// The main road (start, connect, AV, RDT, tunnel, stop) with one of the library's allocations failing at a
// time: each road must end in success or an error code, with the bytes that arrived those sent, and no
// crash, hang or leak. A first road counts the allocations; then the N-th fails, for every N within the
// stride, each road in a process of its own against one live device.
//
//     pelx-allocation-road [--stride S] [--jobs J]
//
// Counted are the calls of the platform allocator from the library's own code; what OpenSSL, libcurl and
// json-c allocate themselves is left out.
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <exception>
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

struct Options {
    int64_t stride = 1;
    int jobs = 3;
};

Options parse(int argc, char** argv) {
    Options options;
    for (int i = 1; i + 1 < argc; i += 2) {
        const std::string_view name = argv[i];
        if (name == "--stride") {
            options.stride = std::max<int64_t>(1, std::atoll(argv[i + 1]));
        } else if (name == "--jobs") {
            options.jobs = std::max(1, std::atoi(argv[i + 1]));
        } else {
            std::fprintf(stderr, "usage: pelx-allocation-road [--stride S] [--jobs J]\n");
            std::exit(2);
        }
    }
    return options;
}

/// Any road takes seconds; one that takes this long hangs.
constexpr unsigned kHangSeconds = 150;

/// A road in a child process, with the allocation of this number failing: its process ID. The count of
/// allocations that it made goes into the pipe, if there is one.
pid_t startRoad(int64_t failing, int pipe = -1) {
    const pid_t pid = fork();
    if (pid != 0) return pid;
    alarm(kHangSeconds);
    road::failAllocation(failing);
    const int status = road::travel(static_cast<uint16_t>(21000 + failing % 4000));
    const int64_t made = road::allocationsMade();
    if (pipe >= 0 && write(pipe, &made, sizeof made) != sizeof made) std::_Exit(road::kBroken);
    std::exit(status);  // through the leak check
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
        lab::useOneHost();
        lab::Peer device(stress::serveAsDevice);
        device.meet("online");
        int counts[2];
        if (pipe(counts) != 0) throw std::runtime_error("no pipe");

        int status = 0;
        const pid_t counting = startRoad(0, counts[1]);
        close(counts[1]);  // so that a road that died answers no count rather than never
        waitpid(counting, &status, 0);
        int64_t total = 0;
        if (!WIFEXITED(status) || WEXITSTATUS(status) != road::kComplete ||
            read(counts[0], &total, sizeof total) != sizeof total) {
            std::fprintf(stderr, "road: the road without a failure ends with %s\n", describe(status).c_str());
            return 1;
        }
        std::printf("road: %lld allocations, every %lld failing in turn\n", static_cast<long long>(total),
                    static_cast<long long>(options.stride));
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
        for (int64_t failing = 1; failing <= total; failing += options.stride) {
            if (static_cast<int>(running.size()) >= options.jobs) collect();
            running.emplace(startRoad(failing), failing);
        }
        while (!running.empty()) collect();
        std::printf("road: %d complete, %d ended on an error code, %d faults\n", complete, refused, faults);
        device.join();
        return faults == 0 ? 0 : 1;
    } catch (const std::exception& error) {
        std::fprintf(stderr, "road: %s\n", error.what());
        return 2;
    }
}
