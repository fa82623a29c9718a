/*
 * Moves packet headers between wire and host order, checks what arrived, and defines how packet
 * identifiers count and compare. On the way in, parseDatagram converts the header before judging
 * it, and the readers of ranges and indexes then work on its result. On the way out,
 * answerHeaderFor retypes a header in host order and writeHeader converts it while writing. No
 * state is kept, but a header must be converted once per crossing: on a big-endian host a second
 * conversion undoes the first.
 */
#include "protocol/packet_head.h"

#include <bit>

namespace {

template <class Word>
Word toOtherOrder(Word word) {
    // The wire is little-endian, so a little-endian host gets the word back unchanged.
    if constexpr (std::endian::native == std::endian::big) {
        if constexpr (sizeof(Word) == 2) return static_cast<Word>(__builtin_bswap16(word));
        if constexpr (sizeof(Word) == 4) return __builtin_bswap32(word);
    }
    return word;
}

bool isData(uint8_t type) {
    return type == RDT_MSG_DATA || type == RDT_MSG_URGENT_DATA;
}

}  // namespace

void U64_zero(U64* a) {
    *a = U64{0, 0};
}

void U64_copy(const U64* from, U64* to) {
    *to = *from;
}

void U64_add(U64* a) {
    // Both peers count this way, as the receiver works out the identifier that it expects next.
    if (a->low < pelx::rdt::kLastLowWord) {
        ++a->low;
    } else {
        // The limit itself is still used: low 0xF0000000, high 0 is followed by low 0, high 1.
        a->low = 0;
        ++a->high;
    }
}

int32_t U64_compare(const U64* a, const U64* b) {
    const uint64_t left = pelx::rdt::orderOf(*a);
    const uint64_t right = pelx::rdt::orderOf(*b);
    return left < right ? -1 : left > right ? 1 : 0;
}

void RDT_Header_endian_swap(RDTPacketHead_t* header) {
    if (header == nullptr) return;
    header->MagicWords = toOtherOrder(header->MagicWords);
    header->Size = toOtherOrder(header->Size);
    header->ID.low = toOtherOrder(header->ID.low);
    header->ID.high = toOtherOrder(header->ID.high);
    header->CRC = toOtherOrder(header->CRC);
}

void convertToBigEndian(RDTPacketHead_t* header) {
    RDT_Header_endian_swap(header);
}

namespace pelx::rdt {

std::optional<Datagram> parseDatagram(Bytes datagram) {
    ByteReader reader(datagram);
    Datagram parsed{reader.read<RDTPacketHead_t>(), {}};
    RDT_Header_endian_swap(&parsed.head);
    if (!reader.ok() || parsed.head.MagicWords != kMagicWords) return std::nullopt;
    if (isData(parsed.head.MsgType)) {
        // Size is in host order by now. 1280 passes and 1281 is refused, even if the datagram
        // holds that many bytes.
        if (parsed.head.Size > kMaxPayloadBytes) return std::nullopt;
        parsed.body = reader.take(parsed.head.Size);
        if (!reader.ok()) return std::nullopt;
    } else {
        // Other bodies are read by what they hold, as peers have not always stated their size.
        parsed.body = reader.take(std::min<size_t>(parsed.head.Size, reader.remaining()));
    }
    return parsed;
}

std::optional<SackRanges> parseSackRanges(Bytes body) {
    ByteReader reader(body);
    reader.skip(sizeof(uint32_t));
    const uint32_t counted = toOtherOrder(reader.read<uint32_t>());
    SackRanges ranges;
    // A count of 9 is read as 4, which keeps the loop inside the array; a count of 0 gives an
    // empty result.
    ranges.count = static_cast<int>(std::min<uint32_t>(counted, kSackRanges));
    for (int i = 0; i < ranges.count; ++i) {
        SackRange& range = ranges.range[i];
        range.start.low = toOtherOrder(reader.read<uint32_t>());
        range.start.high = toOtherOrder(reader.read<uint32_t>());
        range.end.low = toOtherOrder(reader.read<uint32_t>());
        range.end.high = toOtherOrder(reader.read<uint32_t>());
        if (range.end < range.start) return std::nullopt;
    }
    // One check covers the reads above: a count of 1 needs 8 + 16 = 24 bytes, a count of 4 needs
    // 72.
    if (!reader.ok()) return std::nullopt;
    return ranges;
}

std::optional<uint8_t> addressedIndex(const RDTPacketHead_t& head) {
    if (head.MsgType == RDT_MSG_HEARTBIT || head.Reserved == 0) return std::nullopt;
    return head.Reserved;
}

std::optional<uint8_t> announcedIndex(const RDTPacketHead_t& heartbeat) {
    if (heartbeat.MsgType != RDT_MSG_HEARTBIT || heartbeat.RevVersion < kFirstIndexRevision)
        return std::nullopt;
    return heartbeat.Reserved;
}

void writeHeader(ByteWriter& writer, RDTPacketHead_t header) {
    // The header came by value, so the caller's own stays in host order.
    RDT_Header_endian_swap(&header);
    writer.write(header);
}

RDTPacketHead_t answerHeaderFor(const RDTPacketHead_t& received, uint8_t peerIndex) {
    RDTPacketHead_t answer = received;
    // DATA 2 becomes DATA_ACK 66, and ABORT 32 becomes ABORT_ACK 96. The identifier stays, which
    // tells the peer what is answered.
    answer.MsgType = static_cast<uint8_t>(received.MsgType + kAnswerTypeOffset);
    answer.RevVersion = kRevision;
    answer.Size = 0;
    if (received.MsgType != RDT_MSG_HEARTBIT) answer.Reserved = peerIndex;
    return answer;
}

}  // namespace pelx::rdt
