// What every worker of the stress program draws its calls from: the deadlines that the calls document,
// and the random choices of channels, sizes and buffers, from each worker's own generator.
#pragma once

#include <chrono>
#include <cstdint>
#include <random>
#include <thread>

namespace stress {

using namespace std::chrono_literals;
using std::chrono::milliseconds;

/// For a call that documents no wait of its own: it may still wait for a thread or a lock.
inline constexpr milliseconds kQuick = 2s;
/// What the tunnel's connect and mapping calls may take, by their descriptions.
inline constexpr milliseconds kTunnelConnect = 90s;
inline constexpr milliseconds kMapping = 5s;
inline constexpr milliseconds kModuleEnd = 10s;
inline constexpr uint32_t kConnectSec = 5;
inline constexpr int kMostSessions = 4;

inline int32_t uniform(std::mt19937& random, int32_t low, int32_t high) {
    return std::uniform_int_distribution<int32_t>(low, high)(random);
}

inline bool chance(std::mt19937& random, double probability) {
    return std::bernoulli_distribution(probability)(random);
}

inline void pause(std::mt19937& random, int32_t mostMs) {
    std::this_thread::sleep_for(milliseconds(uniform(random, 0, mostMs)));
}

/// A channel: mostly the module's own, sometimes another one or none at all.
inline uint8_t channelFor(std::mt19937& random, uint8_t own) {
    if (chance(random, 0.8)) return own;
    return static_cast<uint8_t>(chance(random, 0.5) ? uniform(random, 0, 31) : uniform(random, 32, 255));
}

/// A size for a buffer of `room` bytes: mostly within it, else negative or zero. A size beyond the buffer
/// would be the caller's fault; a buffer one byte longer than a call takes tries the call's own limit.
inline int32_t sizeFor(std::mt19937& random, int32_t room) {
    switch (uniform(random, 0, 9)) {
        case 0:
            return -1;
        case 1:
            return 0;
        case 2:
            return INT32_MIN;
        case 3:
            return room;
        default:
            return uniform(random, 1, room);
    }
}

/// The buffer, or now and then none.
template <class T>
T* orNull(std::mt19937& random, T* buffer) {
    return chance(random, 0.1) ? nullptr : buffer;
}
}  // namespace stress
