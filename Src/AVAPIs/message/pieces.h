// How many 1024-byte pieces a frame takes, the same on both protocols, and whether they can be numbered.
// Pure; any thread.
#pragma once

#include <cstdint>

namespace pelx::av {

inline constexpr uint32_t kFramePieceBytes = 1024;
/// A frame's piece count and positions travel in 16 bits.
inline constexpr uint32_t kMaxFramePieces = 0xFFFF;

/// The pieces of a frame of `dataSize` bytes followed by `infoSize` bytes of frame information, counted
/// wide enough for any pair of sizes.
constexpr uint64_t framePieces(uint32_t dataSize, uint32_t infoSize) {
    return (uint64_t{dataSize} + infoSize + kFramePieceBytes - 1) / kFramePieceBytes;
}

/// Whether such a frame can be sent: a larger one is refused before anything of it is numbered or queued,
/// since its count would wrap and its pieces would take each other's places.
constexpr bool framePiecesFit(uint32_t dataSize, uint32_t infoSize) {
    return framePieces(dataSize, infoSize) <= kMaxFramePieces;
}

}  // namespace pelx::av
