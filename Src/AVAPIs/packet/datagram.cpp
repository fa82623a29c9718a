#include "packet/datagram.h"

namespace pelx::av {

namespace {

constexpr size_t kMaxFECShards = 255;

bool isValidFECHead(const AVFECHead& fec) {
    if (fec.nFECkValue == 0) return true;  // the packet takes no part in FEC
    const size_t shards = size_t{fec.nFECnValue} + fec.nFECkValue;
    return fec.nFECnValue >= 1 && shards <= kMaxFECShards && fec.nSerial < shards;
}

/// Position and count agree with each other and with the payload. No sender cuts an empty packet, and the
/// receive buffers' bounds count bytes: empty packets would be held without limit.
bool isValidPlacement(const AVFrameHead& frame, bool isIo) {
    if (frame.nSequenceCount == 0 || frame.nPayload == 0) return false;
    if (isIo) {
        // The first packet of an IO frame begins with its IO type.
        return frame.nSequenceNo < frame.nSequenceCount &&
               (frame.nSequenceNo != 0 || frame.nPayload >= kIoTypeBytes);
    }
    // The last packet names the frame information it ends with instead of its position.
    if ((frame.nFlags & kLastPacket) != 0) return frame.nSequenceNo <= frame.nPayload;
    return frame.nSequenceNo < frame.nSequenceCount;
}

/// Reads the carried frame head and its payload.
bool readFrame(ByteReader& reader, Datagram& out) {
    out.frame = reader.read<AVFrameHead>();
    out.payload = reader.take(out.frame.nPayload);
    return reader.ok() && isValidFrame(out.frame, out.form == DatagramForm::fecPacket ? &out.fec : nullptr);
}

bool readBody(ByteReader& reader, Datagram& out) {
    const uint8_t type = out.head.payLoadType;
    if (type == PACKET_IOCTRL) {
        out.form = DatagramForm::framePacket;
        return readFrame(reader, out);
    }
    if (isDataType(type) || type == PACKET_FEC) {
        out.form = type == PACKET_FEC ? DatagramForm::fecPacket : DatagramForm::framePacket;
        out.hasStatistic = (out.head.flags & kStatisticFollows) != 0;
        if (out.hasStatistic) out.statistic = reader.read<AVStatistic>();
        if (type == PACKET_FEC) out.fec = reader.read<AVFECHead>();
        return readFrame(reader, out);
    }
    switch (type) {
        case PACKET_AVFRAME_ACK:
            out.form = DatagramForm::acknowledgement;
            out.ack = reader.read<AVFrameACK>();
            out.lost = reader.take(size_t{out.ack.nLostCount} * sizeof(uint16_t));
            return reader.ok() && out.ack.nLostCount <= kMaxLostEntries;
        case PACKET_STATISTIC:
            out.form = DatagramForm::statistic;
            out.hasStatistic = true;
            out.statistic = reader.read<AVStatistic>();
            return reader.ok();
        case PACKET_STATISTIC_ACK:
            out.form = DatagramForm::statisticAnswer;
            out.statisticAnswer = reader.read<AVStatisticACK>();
            return reader.ok();
        default:
            out.form = DatagramForm::unknown;
            return true;
    }
}

AVNewPacketHead withStatisticBit(AVNewPacketHead head, bool statistic) {
    head.flags =
        static_cast<uint8_t>(statistic ? head.flags | kStatisticFollows : head.flags & ~kStatisticFollows);
    return head;
}

}  // namespace

uint16_t Datagram::lostAt(size_t index) const {
    uint16_t number = 0;
    copyBytes(mutableBytesAt(&number, sizeof(number)), lost.subspan(index * sizeof(number), sizeof(number)));
    return number;
}

bool isValidFrame(const AVFrameHead& frame, const AVFECHead* fec) {
    const uint8_t type = frame.nPacketType;
    if (fec != nullptr && !isValidFECHead(*fec)) return false;
    const bool grouped = fec != nullptr && fec->nFECkValue != 0;
    const bool parityPosition = grouped && fec->nSerial >= fec->nFECnValue;
    if (type == PACKET_FEC) return parityPosition && frame.nPayload <= kFECShardBytes;
    if (parityPosition) return false;
    if (type == PACKET_IOCTRL)
        return !grouped && frame.nPayload <= kMaxAVPayload && isValidPlacement(frame, true);
    return isDataType(type) && frame.nPayload <= kMaxAVPayload && isValidPlacement(frame, false);
}

bool readDatagram(Bytes bytes, Datagram& out) {
    out = Datagram{};
    ByteReader reader(bytes);
    out.head = reader.read<AVNewPacketHead>();
    if (!reader.ok()) return false;
    if (out.head.payLoadType == PACKET_IOCTRL && isLoginOp(out.head.flags)) {
        out.form = DatagramForm::login;
        out.payload = bytes;
        return true;
    }
    return readBody(reader, out);
}

size_t writeFramePacket(MutableBytes out, AVNewPacketHead head, const AVStatistic* statistic,
                        const AVFECHead* fec, const AVFrameHead& frame, Bytes payload) {
    const bool io = head.payLoadType == PACKET_IOCTRL;
    const bool fits = (fec != nullptr) == (head.payLoadType == PACKET_FEC) && !(io && statistic != nullptr) &&
                      (io || fec != nullptr || isDataType(head.payLoadType)) &&
                      frame.nPayload == payload.size() && isValidFrame(frame, fec);
    if (!fits) return 0;
    ByteWriter writer(out);
    writer.write(io ? head : withStatisticBit(head, statistic != nullptr));
    if (statistic != nullptr) writer.write(*statistic);
    if (fec != nullptr) writer.write(*fec);
    writer.write(frame);
    writer.append(payload);
    return writer.ok() ? writer.size() : 0;
}

size_t writeAcknowledgement(MutableBytes out, AVNewPacketHead head, AVFrameACK ack,
                            std::span<const uint16_t> lost) {
    if (lost.size() > kMaxLostEntries) return 0;
    head.payLoadType = PACKET_AVFRAME_ACK;
    ack.nLostCount = static_cast<uint16_t>(lost.size());
    ByteWriter writer(out);
    writer.write(head);
    writer.write(ack);
    if (lost.empty()) writer.zeros(sizeof(uint16_t));
    writer.append(bytesAt(lost.data(), lost.size_bytes()));
    return writer.ok() ? writer.size() : 0;
}

size_t writeStatistic(MutableBytes out, uint16_t serial, const AVStatistic& statistic) {
    ByteWriter writer(out);
    writer.write(AVNewPacketHead{.payLoadType = PACKET_STATISTIC,
                                 .flags = kStatisticFollows,
                                 .version = kPacketVersion,
                                 .nSerialNo = serial});
    writer.write(statistic);
    return writer.ok() ? writer.size() : 0;
}

size_t writeStatisticAnswer(MutableBytes out, const AVStatisticACK& answer) {
    ByteWriter writer(out);
    writer.write(AVNewPacketHead{.payLoadType = PACKET_STATISTIC_ACK, .version = kPacketVersion});
    writer.write(answer);
    return writer.ok() ? writer.size() : 0;
}

}  // namespace pelx::av
