// Reads and writes whole datagrams of the packet protocol: which records follow the head, in which
// order, and the limits of each. Pure functions, called by the receive and send threads.
#pragma once

#include <span>

#include "bytes.h"
#include "packet/records.h"

namespace pelx::av {

enum class DatagramForm : uint8_t {
    login,            ///< Type 0 with a login op code: the older 24-byte head, read by the login code.
    framePacket,      ///< IO, data or resend: head, [statistic], frame head, payload.
    fecPacket,        ///< Type 12: head, [statistic], FEC head, the carried frame head, payload.
    acknowledgement,  ///< Type 9.
    statistic,        ///< Type 10.
    statisticAnswer,  ///< Type 11.
    unknown,          ///< A type that nobody sends; only the head was read.
};

/// What one datagram holds. The spans point into the datagram that was read.
struct Datagram {
    DatagramForm form = DatagramForm::unknown;
    AVNewPacketHead head{};
    bool hasStatistic = false;
    AVStatistic statistic{};
    AVFECHead fec{};
    AVFrameHead frame{};
    Bytes payload;  ///< nPayload bytes; for a login, the whole datagram.
    AVFrameACK ack{};
    Bytes lost;  ///< nLostCount numbers of 16 bits.
    AVStatisticACK statisticAnswer{};

    uint16_t lostAt(size_t index) const;
};

/// False for a datagram that breaks its form: short, a count or position out of its frame, a payload
/// over its limit, or a FEC head whose n, k and serial disagree with each other or with what it carries.
/// Such a datagram is dropped before anything acts on it.
bool readDatagram(Bytes bytes, Datagram& out);

/// The same rules for the frame head of a packet, within FEC (fec non-null) or not.
bool isValidFrame(const AVFrameHead& frame, const AVFECHead* fec);

// Writers. Each returns the datagram's size, or 0 when it does not fit in `out` or breaks a limit that
// readDatagram enforces, so that we never send what a peer would drop.

/// Types 0 and 3 to 8, or 12 when fec is given. The head's statistic bit follows `statistic`.
size_t writeFramePacket(MutableBytes out, AVNewPacketHead head, const AVStatistic* statistic,
                        const AVFECHead* fec, const AVFrameHead& frame, Bytes payload);

/// At most kMaxLostEntries losses; with none the body still carries one zero number.
size_t writeAcknowledgement(MutableBytes out, AVNewPacketHead head, AVFrameACK ack,
                            std::span<const uint16_t> lost);

size_t writeStatistic(MutableBytes out, uint16_t serial, const AVStatistic& statistic);

size_t writeStatisticAnswer(MutableBytes out, const AVStatisticACK& answer);

}  // namespace pelx::av
