// The byte transform that every packet goes through on its way to and from the wire. Its key is the same
// for all peers and servers: it hides a packet's layout from a glance and protects nothing. Stateless.
#pragma once

#include <array>

#include "bytes.h"
#include "wire/header.h"

PELX_BEGIN_EXPORTS

/// The key is made at compile time, so any thread may use it whether or not the core runs.
const uint8_t* get_transcode_key();

// Each turns Size bytes of Raw into Result, which is either the same buffer or one apart from it. The
// partial forms transform the first nEncryptionLength bytes and copy the rest. Work may be split at any
// multiple of 16 bytes.
void TransCodePartial(const void* Raw, void* Result, uint16_t Size, uint16_t nEncryptionLength);
void TransCode(const void* Raw, void* Result, uint16_t Size);
void ReverseTransCodePartial(const void* Raw, void* Result, uint16_t Size, uint16_t nEncryptionLength);
void ReverseTransCode(const void* Raw, void* Result, uint16_t Size);

/// TransCodePartial and its reverse for our other modules. They do nothing without pelx::kCallerTag.
void Luffy(const void* Raw, void* Result, uint16_t Size, uint16_t nEncryptionLength, uint32_t tag);
void Zoro(const void* Raw, void* Result, uint16_t Size, uint16_t nEncryptionLength, uint32_t tag);

PELX_END_EXPORTS

namespace pelx {

/// How much of a packet with kFlag2PartlyScrambled is scrambled, its header included.
inline constexpr size_t kPartlyScrambledBytes = 64;

/// Writes the header as it is, and the body, to `wire` in the form that the header asks for. The body may
/// already lie in its place there. The bytes written; none when they do not fit.
Bytes scramblePacket(const PELX_HEADER& header, Bytes body, MutableBytes wire);

enum class PacketCheck {
    kWhole,
    kShortHeader,
    kWrongMagic,
    kTooLong,    ///< Its Length is above kMaxBodyBytes.
    kShortBody,  ///< Fewer bytes follow than its Length says.
};

struct PlainPacket {
    PacketCheck check;
    PELX_HEADER header;  ///< Zero with kShortHeader.
    Bytes body;          ///< Empty unless kWhole.

    size_t size() const { return sizeof header + header.Length; }
};

using BodyBuffer = std::array<uint8_t, kMaxBodyBytes>;

/// Checks the packet at the front of `wire` and, when it is whole, descrambles its body into the buffer.
PlainPacket descramblePacket(Bytes wire, BodyBuffer& buffer);

}  // namespace pelx
