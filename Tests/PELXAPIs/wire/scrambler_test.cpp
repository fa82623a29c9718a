#include "wire/scrambler.h"

#include <gtest/gtest.h>

#include <numeric>
#include <vector>

#include "core_internal.h"

namespace {

using Buffer = std::vector<uint8_t>;

Buffer counting(size_t size) {
    Buffer bytes(size);
    std::iota(bytes.begin(), bytes.end(), 0);
    return bytes;
}

Buffer scrambled(const Buffer& plain, uint16_t limit) {
    Buffer wire(plain.size());
    TransCodePartial(plain.data(), wire.data(), plain.size(), limit);
    return wire;
}

/// The transform as a peer without vector instructions would write it. Deployed peers depend on every
/// constant, so they are repeated here on purpose.
Buffer scrambledByHand(Buffer bytes, size_t limit) {
    constexpr uint8_t kKey[] = {0x9D, 0x5B, 0xE2, 0x47, 0xB3, 0xC9, 0x1C, 0x8A,
                                0x76, 0xFE, 0x2B, 0xD3, 0x6D, 0x98, 0x35, 0xA4};
    const size_t length = std::min(bytes.size(), limit);
    const size_t tail = length % 16;
    for (size_t at = 0; at < length - tail; at += 16) {
        uint32_t in[4], key[4], out[4];
        std::memcpy(in, &bytes[at], 16);
        std::memcpy(key, kKey, 16);
        for (int i = 0; i < 4; ++i) out[3 - i] = std::rotr(std::rotr(in[i], 11) ^ key[i], 18);
        std::memcpy(&bytes[at], out, 16);
    }
    uint8_t* rest = bytes.data() + length - tail;
    for (size_t i = 0; i < tail; ++i) rest[i] ^= kKey[i];
    if (tail == 2 || tail == 4 || tail == 8) std::reverse(rest, rest + tail);
    return bytes;
}

TEST(Scrambler, GivesTheAgreedBytesAndTakesThemBackAtEveryLength) {
    for (uint16_t size = 0; size <= 100; ++size) {
        for (const uint16_t limit : {size, uint16_t{64}, uint16_t{20}, uint16_t{0}}) {
            SCOPED_TRACE(testing::Message() << size << " bytes, " << limit << " scrambled");
            const Buffer plain = counting(size);
            const Buffer wire = scrambled(plain, limit);
            ASSERT_EQ(wire, scrambledByHand(plain, limit));

            Buffer back(size);
            ReverseTransCodePartial(wire.data(), back.data(), size, limit);
            ASSERT_EQ(back, plain);
        }
    }
}

TEST(Scrambler, HeaderAndBodyCanBeDescrambledApartAndInPlace) {
    const Buffer plain = counting(pelx::kMaxPacketBytes);
    for (const uint16_t limit : {pelx::kPartlyScrambledBytes, pelx::kMaxPacketBytes}) {
        Buffer bytes = scrambled(plain, limit);
        ReverseTransCode(&bytes[0], &bytes[0], 16);
        ReverseTransCodePartial(&bytes[16], &bytes[16], pelx::kMaxBodyBytes, limit - 16);
        EXPECT_EQ(bytes, plain) << limit;
    }
}

TEST(Scrambler, TheTaggedFormsWorkOnlyWithTheTag) {
    const Buffer plain = counting(40);
    Buffer wire(40), back(40);
    Luffy(plain.data(), wire.data(), 40, 32, pelx::kCallerTag + 1);
    Zoro(plain.data(), wire.data(), 40, 32, 0);
    EXPECT_EQ(wire, Buffer(40));

    Luffy(plain.data(), wire.data(), 40, 32, pelx::kCallerTag);
    EXPECT_EQ(wire, scrambled(plain, 32));
    Zoro(wire.data(), back.data(), 40, 32, pelx::kCallerTag);
    EXPECT_EQ(back, plain);
}

}  // namespace
