// The stream's datagram: its 20-byte header, message types, 64-bit packet identifiers and the selective
// acknowledgement body, with the parser that bounds what a peer sent. Plain data: any thread, no lock.
#pragma once

#include <array>
#include <cstdint>
#include <optional>

#include "bytes.h"
#include "pelx/export.h"

/// A packet identifier: two words, the low one first, as on the wire.
struct U64 {
    uint32_t low;
    uint32_t high;
};
static_assert(sizeof(U64) == 8);

/// In the order of U64_compare.
constexpr auto operator<=>(U64 a, U64 b) {
    return (uint64_t{a.high} << 32 | a.low) <=> (uint64_t{b.high} << 32 | b.low);
}
constexpr bool operator==(U64 a, U64 b) {
    return a.low == b.low && a.high == b.high;
}

enum RDTMessageType : uint8_t {
    RDT_MSG_HEARTBIT = 1,
    RDT_MSG_DATA = 2,
    RDT_MSG_FIN = 3,
    RDT_MSG_QUIT = 4,
    RDT_MSG_URGENT_DATA = 16,
    RDT_MSG_ABORT = 32,
    RDT_MSG_HEARTBIT_ACK = 65,
    RDT_MSG_DATA_ACK = 66,
    RDT_MSG_FIN_ACK = 67,
    RDT_MSG_DATA_SACK2 = 69,
    RDT_MSG_DATA_ACK2 = 70,
    RDT_MSG_URGENT_DATA_ACK = 80,
    RDT_MSG_ABORT_ACK = 96,
    RDT_MSG_EXIT = 112,
    RDT_MSG_NEED_DTLS = 113,
};

struct st_RDT_PacketHead {
    uint32_t MagicWords;
    uint8_t MsgType;     ///< RDTMessageType.
    uint8_t RevVersion;  ///< The sender's protocol revision.
    uint16_t Size;       ///< Of the body that follows.
    U64 ID;
    uint8_t send;      ///< How often this packet went out; nobody reads it on receipt.
    uint8_t Reserved;  ///< The index of the stream that the message is for, or 0.
    uint16_t CRC;      ///< Never checked.
};
using RDTPacketHead_t = st_RDT_PacketHead;
static_assert(sizeof(st_RDT_PacketHead) == 20);

inline constexpr int kSackRanges = 4;

struct st_RDT_PACKET_SACK2 {
    uint32_t Reserved;
    uint32_t nCount;
    uint32_t SACK2[4 * kSackRanges];  ///< Range i: start at words 4i and 4i+1, end at 4i+2 and 4i+3.
};
using RDT_PACKET_SACK2_t = st_RDT_PACKET_SACK2;
static_assert(sizeof(st_RDT_PACKET_SACK2) == 72);

PELX_BEGIN_EXPORTS

void U64_zero(U64* a);
void U64_copy(const U64* from, U64* to);
/// The next identifier. Low words stop at 0xF0000000 and then carry into the high word.
void U64_add(U64* a);
/// -1, 0 or 1; the high words first, with no wrap-around.
int32_t U64_compare(const U64* a, const U64* b);

/// Between wire and host order, both ways; a null header is ignored.
void RDT_Header_endian_swap(RDTPacketHead_t* header);
/// To the wire, which is little-endian whatever the name says.
void convertToBigEndian(RDTPacketHead_t* header);

PELX_END_EXPORTS

namespace pelx::rdt {

inline constexpr uint32_t kMagicWords = 0xF1C2975A;
inline constexpr uint8_t kRevision = 5;
/// The revisions from which a peer takes cumulative and selective acknowledgements.
inline constexpr uint8_t kFirstCumulativeRevision = 5;
/// An acknowledgement's type is the acknowledged type plus this.
inline constexpr uint8_t kAnswerTypeOffset = 64;

inline constexpr size_t kHeaderBytes = sizeof(RDTPacketHead_t);
inline constexpr uint16_t kMaxPayloadBytes = 1280;
inline constexpr uint16_t kMinPayloadBytes = 100;
/// Packets are put together in this much room: the most that one channel datagram may carry.
inline constexpr size_t kAssemblyBytes = 1388;
/// What the receiver reads of one datagram.
inline constexpr size_t kReceiveBytes = 2560;
inline constexpr size_t kSackDatagramBytes = kHeaderBytes + sizeof(RDT_PACKET_SACK2_t);

inline constexpr U64 kFirstId{0, 0};
/// FIN's identifier, after every data identifier.
inline constexpr U64 kFinId{0xFFFFFFFF, 0xFFFFFFFF};
inline constexpr uint32_t kLastLowWord = 0xF0000000;

/// The identifier as one number of the same order, for keys and arithmetic.
constexpr uint64_t orderOf(U64 id) {
    return uint64_t{id.high} << 32 | id.low;
}

inline U64 nextId(U64 id) {
    U64_add(&id);
    return id;
}

struct SackRange {
    U64 start;
    U64 end;  ///< Included.
};

struct SackRanges {
    std::array<SackRange, kSackRanges> range{};
    int count = 0;
};

/// A datagram that passed the checks that need no stream: its header in host order, and its body.
struct Datagram {
    RDTPacketHead_t head;
    Bytes body;
};

/// Null for a datagram that is too short, has another magic value, or carries a body that it does not
/// hold, or a data body above the largest payload.
std::optional<Datagram> parseDatagram(Bytes datagram);

/// The ranges of a selective acknowledgement's body, at most four whatever it counts. Null when the body
/// holds fewer ranges than it counts (up to four), or a range ends before it starts.
std::optional<SackRanges> parseSackRanges(Bytes body);

/// The own index of the stream that a message names, when it names one; otherwise it goes to the stream of
/// its session and channel. A heartbeat always carries its sender's index, never the receiver's.
std::optional<uint8_t> addressedIndex(const RDTPacketHead_t& head);

/// The index that a heartbeat announces for its sender's stream. Before revision 4 the byte meant nothing.
std::optional<uint8_t> announcedIndex(const RDTPacketHead_t& heartbeat);
inline constexpr uint8_t kFirstIndexRevision = 4;

/// The 20 bytes of a header in wire order.
void writeHeader(ByteWriter& writer, RDTPacketHead_t header);

/// The answer to a heartbeat, FIN, abort or single data packet: the received header retyped.
/// A heartbeat's answer keeps its index; the others go to the index learnt for the peer.
RDTPacketHead_t answerHeaderFor(const RDTPacketHead_t& received, uint8_t peerIndex);

}  // namespace pelx::rdt
