// Tunnel messages as a peer writes them, byte by byte.
#pragma once

#include <cstdint>
#include <cstring>
#include <vector>

namespace test {

/// A SETUP_SERVICE for the port of 127.0.0.1, in the 52-byte form.
inline std::vector<uint8_t> setupFor(uint8_t channel, uint16_t port) {
    std::vector<uint8_t> setup(4 + 52, 0);
    const uint8_t head[] = {
        1, channel, 52, 0, 2, 0, static_cast<uint8_t>(port >> 8), static_cast<uint8_t>(port), 127, 0, 0, 1};
    std::memcpy(setup.data(), head, sizeof(head));
    return setup;
}

}  // namespace test
