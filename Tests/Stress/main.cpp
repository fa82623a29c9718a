// The seeded stress program: threads make random public calls of every module, with live, stale and
// made-up handles, against a live device in a private network, while sessions close and modules stop and
// start. It ends with the status 0 unless it saw wrong bytes (1), a module failed to start (2) or a call
// hung (3); a sanitizer's report or a crash ends it otherwise.
//
//     pelx-stress [--seed N] [--seconds S]
//
// The seed picks every worker's calls, so that a failure can be run again; the order in which the threads
// meet is the machine's.
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <exception>
#include <string_view>
#include <thread>
#include <vector>

#include "../Support/sanitizer_options.h"
#include "device.h"
#include "networks.h"
#include "peer_process.h"
#include "private_network.h"
#include "workers.h"

namespace {

using namespace std::chrono_literals;

/// Each module's end waits for the calls inside it, and each of those has a deadline of its own.
constexpr auto kEndPatience = 30s;

struct Options {
    uint32_t seed = 0;
    int seconds = 10;
};

Options parse(int argc, char** argv) {
    Options options;
    options.seed = static_cast<uint32_t>(std::time(nullptr)) ^ static_cast<uint32_t>(getpid());
    for (int i = 1; i + 1 < argc; i += 2) {
        const std::string_view name = argv[i];
        if (name == "--seed") {
            options.seed = static_cast<uint32_t>(std::strtoul(argv[i + 1], nullptr, 10));
        } else if (name == "--seconds") {
            options.seconds = std::atoi(argv[i + 1]);
        } else {
            std::fprintf(stderr, "usage: pelx-stress [--seed N] [--seconds S]\n");
            std::exit(2);
        }
    }
    return options;
}

struct Role {
    const char* name;
    stress::Worker work;
    int threads;
};

constexpr Role kRoles[] = {
    {"sessions", stress::connectAndClose, 1},
    {"core", stress::callTheCore, 2},
    {"av", stress::watchVideo, 2},
    {"rdt", stress::streamBytes, 2},
    {"tunnel", stress::tunnelBytes, 1},
    {"services", stress::callTheServices, 1},
    {"restarts", stress::restartModules, 1},
};

[[noreturn]] void fail(uint32_t seed, const char* what) {
    std::fprintf(stderr, "stress: seed %u: %s\n", seed, what);
    std::fflush(stderr);
    std::_Exit(2);
}

}  // namespace

int main(int argc, char** argv) {
    const Options options = parse(argc, argv);
    lab::enterPrivateNetwork(argv);
    std::printf("stress: seed %u, %d s\n", options.seed, options.seconds);
    std::fflush(stdout);

    stress::World world;
    world.seed = options.seed;
    size_t count = 1;  // the main thread's, for the end
    for (const Role& role : kRoles) count += static_cast<size_t>(role.threads);
    // The watchdog reads them until the process has gone.
    static auto* const kept = new std::vector<stress::Activity>(count);
    std::vector<stress::Activity>& activities = *kept;
    size_t named = 0;
    for (const Role& role : kRoles) {
        for (int i = 0; i < role.threads; ++i) activities[named++].worker = role.name;
    }
    stress::Activity& ending = activities[named];
    ending.worker = "main";
    try {
        lab::useOneHost();
        lab::Peer device(stress::serveAsDevice);
        device.meet("online");
        stress::startModules();
        stress::watch(activities.data(), static_cast<int>(count), options.seed);

        std::vector<std::thread> threads;
        size_t next = 0;
        for (const Role& role : kRoles) {
            for (int i = 0; i < role.threads; ++i, ++next) {
                threads.emplace_back([&world, &role, &activity = activities[next], number = next] {
                    std::mt19937 random(world.seed * 7919u + static_cast<uint32_t>(number));
                    try {
                        while (!world.ending) role.work(world, activity, random);
                    } catch (const std::exception& error) {
                        fail(world.seed, error.what());
                    }
                });
            }
        }
        std::this_thread::sleep_for(std::chrono::seconds(options.seconds));
        world.ending = true;
        for (std::thread& thread : threads) thread.join();
        {
            const stress::Timed call(ending, "the modules' stops at the end", kEndPatience);
            stress::stopModules();
        }
        const int status = device.join();
        if (status != 0) fail(options.seed, ("the device ended with " + std::to_string(status)).c_str());
    } catch (const std::exception& error) {
        fail(options.seed, error.what());
    }
    std::printf(
        "stress: seed %u: %llu calls, %llu datagrams, %llu frames, %llu stream bytes, %llu tunnel "
        "bytes echoed, %llu restarts\n",
        options.seed, static_cast<unsigned long long>(world.calls.load()),
        static_cast<unsigned long long>(world.datagrams.load()),
        static_cast<unsigned long long>(world.frames.load()),
        static_cast<unsigned long long>(world.streamBytes.load()),
        static_cast<unsigned long long>(world.tunnelBytes.load()),
        static_cast<unsigned long long>(world.restarts.load()));
    return world.wrongBytes ? 1 : 0;
}
