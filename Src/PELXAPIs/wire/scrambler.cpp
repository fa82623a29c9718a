// A block of 16 bytes is four words, which are rotated, mixed with the key, reordered and rotated again.
// All words of a block rotate alike, and the reordering moves whole words, because every vector unit does
// that in an instruction or two. To change a constant here is to change the protocol.
#include "wire/scrambler.h"

#include <algorithm>
#include <bit>
#include <cstring>

#include "core_internal.h"

using pelx::Bytes;

namespace {

using Words [[gnu::vector_size(16)]] = uint32_t;
using KeyTable = std::array<uint8_t, 32>;

constexpr size_t kBlockBytes = sizeof(Words);
constexpr unsigned kWordBits = 32;
constexpr unsigned kFirstRotation = 11;
constexpr unsigned kSecondRotation = 18;

constexpr KeyTable kKeyHalves[2] = {
    {0x3B, 0xD4, 0x71, 0x9E, 0x08, 0xC5, 0x62, 0xAF, 0x1D, 0xE9, 0x56, 0x83, 0xFA, 0x27, 0xB0, 0x4C,
     0x95, 0x6E, 0xD1, 0x0A, 0x78, 0xE3, 0x2F, 0xBC, 0x41, 0x8D, 0xF6, 0x19, 0xA7, 0x5B, 0xCE, 0x34},
    {0xA6, 0x8F, 0x93, 0xD9, 0xBB, 0x0C, 0x7E, 0x25, 0x6B, 0x17, 0x7D, 0x50, 0x97, 0xBF, 0x85, 0xE8,
     0x2C, 0xF1, 0x47, 0xDA, 0x13, 0x69, 0xC2, 0x3E, 0x9B, 0x04, 0x5D, 0xAC, 0x70, 0xE5, 0x38, 0x86},
};

constexpr KeyTable kKey = [] {
    KeyTable key{};
    for (size_t i = 0; i < key.size(); ++i) key[i] = kKeyHalves[0][i] ^ kKeyHalves[1][i];
    return key;
}();

Words loadWords(const uint8_t* bytes) {
    Words words;
    std::memcpy(&words, bytes, sizeof words);
    return words;
}

Words rotateRight(Words words, unsigned bits) {
    return words >> bits | words << (kWordBits - bits);
}

Words rotateLeft(Words words, unsigned bits) {
    return rotateRight(words, kWordBits - bits);
}

/// Its own inverse.
Words permute(Words words) {
    return __builtin_shufflevector(words, words, 3, 2, 1, 0);
}

/// Its own inverse. Tails of 2, 4 and 8 bytes are turned round, and the others stay as they are.
void permuteTail(uint8_t* tail, size_t size) {
    if (std::has_single_bit(size)) std::reverse(tail, tail + size);
}

void mixTail(uint8_t* tail, size_t size) {
    const uint8_t* key = get_transcode_key();
    for (size_t i = 0; i < size; ++i) tail[i] ^= key[i];
}

struct Forward {
    static Words block(Words words, Words key) {
        return rotateRight(permute(rotateRight(words, kFirstRotation) ^ key), kSecondRotation);
    }
    static void tail(uint8_t* bytes, size_t size) {
        mixTail(bytes, size);
        permuteTail(bytes, size);
    }
};

struct Backward {
    static Words block(Words words, Words key) {
        return rotateLeft(permute(rotateLeft(words, kSecondRotation)) ^ key, kFirstRotation);
    }
    static void tail(uint8_t* bytes, size_t size) {
        permuteTail(bytes, size);
        mixTail(bytes, size);
    }
};

/// Transforms the first `limit` bytes and copies the rest.
template <class Way>
void transform(Bytes from, void* result, size_t limit) {
    if (from.data() == nullptr || result == nullptr) return;
    auto* to = static_cast<uint8_t*>(result);
    const size_t length = std::min(from.size(), limit);
    const size_t blocksEnd = length - length % kBlockBytes;

    const Words key = loadWords(get_transcode_key());
    for (size_t at = 0; at < blocksEnd; at += kBlockBytes) {
        const Words words = Way::block(loadWords(&from[at]), key);
        std::memcpy(to + at, &words, sizeof words);
    }
    if (to != from.data()) std::copy(from.data() + blocksEnd, from.data() + from.size(), to + blocksEnd);
    Way::tail(to + blocksEnd, length - blocksEnd);
}

size_t scrambledBodyBytes(const PELX_HEADER& header) {
    const bool partly = (header.Flag2 & pelx::kFlag2PartlyScrambled) != 0;
    return partly ? pelx::kPartlyScrambledBytes - sizeof header : SIZE_MAX;
}

}  // namespace

const uint8_t* get_transcode_key() {
    return kKey.data();
}

void TransCodePartial(const void* Raw, void* Result, uint16_t Size, uint16_t nEncryptionLength) {
    transform<Forward>(pelx::bytesAt(Raw, Size), Result, nEncryptionLength);
}

void TransCode(const void* Raw, void* Result, uint16_t Size) {
    TransCodePartial(Raw, Result, Size, Size);
}

void ReverseTransCodePartial(const void* Raw, void* Result, uint16_t Size, uint16_t nEncryptionLength) {
    transform<Backward>(pelx::bytesAt(Raw, Size), Result, nEncryptionLength);
}

void ReverseTransCode(const void* Raw, void* Result, uint16_t Size) {
    ReverseTransCodePartial(Raw, Result, Size, Size);
}

void Luffy(const void* Raw, void* Result, uint16_t Size, uint16_t nEncryptionLength, uint32_t tag) {
    if (tag == pelx::kCallerTag) TransCodePartial(Raw, Result, Size, nEncryptionLength);
}

void Zoro(const void* Raw, void* Result, uint16_t Size, uint16_t nEncryptionLength, uint32_t tag) {
    if (tag == pelx::kCallerTag) ReverseTransCodePartial(Raw, Result, Size, nEncryptionLength);
}

namespace pelx {

Bytes scramblePacket(const PELX_HEADER& header, Bytes body, MutableBytes wire) {
    if (sizeof header + body.size() > wire.size()) return {};
    transform<Forward>(bytesOf(header), wire.data(), sizeof header);
    transform<Forward>(body, wire.data() + sizeof header, scrambledBodyBytes(header));
    return wire.first(sizeof header + body.size());
}

PlainPacket descramblePacket(Bytes wire, BodyBuffer& buffer) {
    PELX_HEADER header{};
    if (wire.size() < sizeof header) return {PacketCheck::kShortHeader, header};
    transform<Backward>(wire.first(sizeof header), &header, sizeof header);

    const Bytes rest = wire.subspan(sizeof header);
    if (header.MagicWord != kMagicWord) return {PacketCheck::kWrongMagic, header};
    if (header.Length > buffer.size()) return {PacketCheck::kTooLong, header};
    if (header.Length > rest.size()) return {PacketCheck::kShortBody, header};

    transform<Backward>(rest.first(header.Length), buffer.data(), scrambledBodyBytes(header));
    return {PacketCheck::kWhole, header, Bytes(buffer).first(header.Length)};
}

}  // namespace pelx
