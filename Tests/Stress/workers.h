// The client side of the stress program: threads that make random public calls of every module, on
// handles that are live, stale or made up, and one that stops and starts the modules under them.
// Each worker runs on a thread of its own with a generator of its own, seeded from the program's seed.
#pragma once

#include <array>
#include <atomic>
#include <cstdint>
#include <mutex>
#include <random>
#include <string>
#include <vector>

#include "watchdog.h"

namespace stress {

/// Handles that calls gave out; any of them may have been closed or reused since.
class Pool {
public:
    void put(int32_t handle, std::mt19937& random);
    /// Mostly one of the pool, else a made-up one: negative, huge, just past a table, or anything.
    int32_t pick(std::mt19937& random) const;
    int32_t at(size_t slot) const { return slots_[slot]; }
    static constexpr size_t kSize = 8;

private:
    std::array<std::atomic<int32_t>, kSize> slots_{};
};

/// The streams whose echo a worker checks. Another thread's read would take bytes of the echo away, so it
/// reads only from a stream that is not held, and under the lock, so that none becomes held meanwhile.
class EchoedStreams {
public:
    void hold(int32_t id);
    void release(int32_t id);
    /// Runs the read unless the stream is held; the read must not wait.
    template <class Read>
    void readUnlessHeld(int32_t id, Read read) {
        const std::lock_guard lock(lock_);
        if (!holds(id)) read();
    }

private:
    bool holds(int32_t id) const;

    std::mutex lock_;
    std::vector<int32_t> held_;
};

struct World {
    uint32_t seed = 0;
    std::atomic<bool> ending{false};
    Pool sessions, avIndexes, streams, tunnels, mappings;
    EchoedStreams echoed;
    /// Set by the first worker that finds the bytes that arrived differ from those sent.
    std::atomic<bool> wrongBytes{false};
    std::atomic<uint64_t> calls{0}, frames{0}, streamBytes{0}, tunnelBytes{0}, datagrams{0}, restarts{0};

    void wrong(const std::string& what);
};

/// Starts every module that the workers use, as an application does.
void startModules();
/// Stops them in the order that they require.
void stopModules();

using Worker = void (*)(World& world, Activity& activity, std::mt19937& random);

void connectAndClose(World& world, Activity& activity, std::mt19937& random);
void callTheCore(World& world, Activity& activity, std::mt19937& random);
void watchVideo(World& world, Activity& activity, std::mt19937& random);
void streamBytes(World& world, Activity& activity, std::mt19937& random);
void tunnelBytes(World& world, Activity& activity, std::mt19937& random);
void callTheServices(World& world, Activity& activity, std::mt19937& random);
void restartModules(World& world, Activity& activity, std::mt19937& random);

}  // namespace stress
