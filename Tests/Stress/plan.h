// What the stress program's two sides agree on: the channels of each module, the ports, the credentials,
// and the made-up bytes that let a receiver check what arrives from its number or place alone.
#pragma once

#include <cstdint>
#include <vector>

namespace stress {

inline constexpr uint8_t kAvChannel = 1;
inline constexpr uint8_t kRdtChannel = 2;
inline constexpr int32_t kTunnelChannel = 3;
inline constexpr uint16_t kEchoPort = 7007;  ///< the device's loopback service that the tunnel reaches
inline constexpr char kAccount[] = "admin";
inline constexpr char kPassword[] = "stress-secret";
inline constexpr int32_t kSessions = 16;

/// Byte `at` of the stream that `seed` names.
inline char streamByte(uint32_t seed, uint64_t at) {
    return static_cast<char>(((at + seed) * 0x9E3779B97F4A7C15ULL) >> 56);
}

/// The frame information that a video frame carries: its number and size.
struct FrameInfo {
    uint32_t number;
    uint32_t size;
    uint32_t check;
    uint32_t reserved;
};
static_assert(sizeof(FrameInfo) == 16);

inline uint32_t frameSize(uint32_t number) {
    return 50 + (number * 397) % 3000;
}

inline std::vector<char> frameBytes(uint32_t number) {
    std::vector<char> bytes(frameSize(number));
    for (size_t i = 0; i < bytes.size(); ++i) bytes[i] = streamByte(number, i);
    return bytes;
}

inline FrameInfo frameInfo(uint32_t number) {
    return {number, frameSize(number), number ^ 0xA5A5A5A5u, 0};
}

}  // namespace stress
