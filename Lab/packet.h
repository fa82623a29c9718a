// The core's packets, for whoever plays a peer or a server by hand. Nothing is checked or corrected on the
// way out, so a packet can be changed into any wrong one before it is sent.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "bytes.h"
#include "udp_socket.h"
#include "wire/header.h"
#include "wire/identity.h"

namespace lab {

/// A record's bytes, to join with others or to cut short.
template <class Record>
std::string toBytes(const Record& record) {
    const pelx::Bytes bytes = pelx::bytesOf(record);
    return {bytes.begin(), bytes.end()};
}

struct Packet {
    PELX_HEADER header{};
    std::string body;
    Endpoint from;  ///< Of a packet that was received.

    /// The body as a record. What a shorter body lacks is zero.
    template <class Body>
    Body as() const {
        return pelx::ByteReader(pelx::bytesAt(body.data(), body.size())).readPadded<Body>();
    }

    /// The application's bytes in a data packet.
    std::string payload() const;

    /// The bytes for the wire, scrambled as the header says.
    std::string encode() const;
};

/// A packet with the header that the library would give it.
Packet makePacket(MessageType type, pelx::Direction direction, std::string_view body = {});

template <class Body, class = std::enable_if_t<!std::is_convertible_v<Body, std::string_view>>>
Packet makePacket(MessageType type, pelx::Direction direction, const Body& body) {
    return makePacket(type, direction, toBytes(body));
}

/// A session's data, named by either form of its random ID.
Packet makeData(MessageType type, pelx::Direction direction, const ClientRandomID& id,
                std::string_view payload, uint8_t channel = 0, uint16_t packetCount = 0);

/// A session's alive or close message.
Packet makeSignal(MessageType type, pelx::Direction direction, const ClientRandomID& id);

/// The packet at the front of the bytes, unless it is cut short or is none.
std::optional<Packet> decodePacket(std::string_view wire);

/// Takes the packet at the front of a TCP stream out of it, once that is whole.
std::optional<Packet> takePacket(std::string& stream);

}  // namespace lab
