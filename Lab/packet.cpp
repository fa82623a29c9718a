#include "packet.h"

#include <algorithm>

#include "wire/scrambler.h"
#include "wire/session_messages.h"

namespace lab {
namespace {

uint16_t scrambledBytes(const PELX_HEADER& header) {
    return (header.Flag2 & pelx::kFlag2PartlyScrambled) != 0 ? pelx::kPartlyScrambledBytes : UINT16_MAX;
}

/// The long ID travels in the body, the short one in the header.
Packet inSession(MessageType type, pelx::Direction direction, const ClientRandomID& id,
                 const std::string& longId, std::string_view payload = {}) {
    Packet packet = makePacket(type, direction, (id.isLong() ? longId : "") + std::string(payload));
    packet.header.RLYSessionID = static_cast<uint16_t>(id.nRandomID);
    if (id.isLong()) packet.header.Flag2 |= pelx::kFlag2LongRandomId;
    return packet;
}

}  // namespace

std::string Packet::payload() const {
    if ((header.Flag2 & pelx::kFlag2LongRandomId) == 0) return body;
    return body.substr(std::min<size_t>(as<DATA_PACKET_HEADER>().Length, body.size()));
}

std::string Packet::encode() const {
    std::string wire = toBytes(header) + body;
    TransCodePartial(wire.data(), wire.data(), static_cast<uint16_t>(wire.size()), scrambledBytes(header));
    return wire;
}

Packet makePacket(MessageType type, pelx::Direction direction, std::string_view body) {
    Packet packet{pelx::makeHeader(type, direction), std::string(body)};
    packet.header.Flag2 = pelx::kFlag2TakesPartlyScrambled;
    packet.header.Length = static_cast<uint16_t>(body.size());
    return packet;
}

Packet makeData(MessageType type, pelx::Direction direction, const ClientRandomID& id,
                std::string_view payload, uint8_t channel, uint16_t packetCount) {
    const DATA_PACKET_HEADER front{sizeof front, id.nRandomID, id.nPartialMACAddr};
    Packet packet = inSession(type, direction, id, toBytes(front), payload);
    packet.header.ChID = channel;
    packet.header.PacketCount = packetCount;
    return packet;
}

Packet makeSignal(MessageType type, pelx::Direction direction, const ClientRandomID& id) {
    return inSession(type, direction, id, toBytes(P2P_SESSION_ALIVE{id.nRandomID, id.nPartialMACAddr}));
}

std::optional<Packet> decodePacket(std::string_view wire) {
    PELX_HEADER header{};
    if (wire.size() < sizeof header) return std::nullopt;
    ReverseTransCode(wire.data(), &header, sizeof header);
    const size_t size = sizeof header + header.Length;
    if (header.MagicWord != pelx::kMagicWord || size > std::min(wire.size(), pelx::kMaxPacketBytes)) {
        return std::nullopt;
    }

    std::string plain(size, '\0');
    ReverseTransCodePartial(wire.data(), plain.data(), static_cast<uint16_t>(size), scrambledBytes(header));
    return Packet{header, plain.substr(sizeof header)};
}

std::optional<Packet> takePacket(std::string& stream) {
    std::optional<Packet> packet = decodePacket(stream);
    if (packet) stream.erase(0, sizeof packet->header + packet->body.size());
    return packet;
}

}  // namespace lab
