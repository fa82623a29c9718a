/*
 * Plays the sending peer for a connection without a network, and collects what the receive engine
 * delivers and answers. StreamWriter turns frames and IO messages into datagrams; its counters run
 * on between calls, so the order of building, not of feeding, fixes the numbers. ReceiveTest gives
 * the connection its queues and a channel that records writes, and feed passes a datagram to the
 * engine under the connection's lock. Frames come back through receive, and what the engine wrote
 * to the channel through acknowledgements. A test that does not play the login itself calls accept
 * before it feeds stream data.
 */
#include "receive_fixture.h"

#include <cstring>

#include "congestion/bbr.h"
#include "message/login.h"

namespace test::av {

namespace {

// Names a queue by pointer to member, so that the constructor and the destructor walk the same
// table: a queue entered there is both made and released.
struct Queue {
    packet_fifo_t* AVInfo_t::*fifo;
    PacketTreeType kind;
};

/// The queues that a start makes and the receiving side uses.
constexpr Queue kQueues[] = {
    {&AVInfo_t::m_pCBlockFIFOIOFrame, PACKET_BINARY_TREE},
    {&AVInfo_t::m_pCBlockFIFORecvIOFrame, PACKET_LIST_TREE},
    {&AVInfo_t::m_pCBlockFIFOAVFrame, PACKET_BINARY_TREE},
    {&AVInfo_t::m_pCBlockFIFOLostPacket, PACKET_LIST_TREE},
    {&AVInfo_t::m_pCBlockFIFONewRecv, PACKET_LIST_TREE},
    {&AVInfo_t::m_pCBlockFIFORecvVFrame, PACKET_BINARY_TREE},
    {&AVInfo_t::m_pCBlockFIFORecvAFrame, PACKET_BINARY_TREE},
    {&AVInfo_t::m_pSBlockFIFOStaticticLoginAck, PACKET_LIST_TREE},
    {&AVInfo_t::m_pSBlockFIFOAVFrame, PACKET_LIST_TREE},
    {&AVInfo_t::m_pSBlockFIFOIONonAcked, PACKET_LIST_TREE},
    {&AVInfo_t::m_pSBlockFIFOIOResend, PACKET_LIST_TREE},
};

// Works because the engine is given the address of the base member; the cast relies on base lying
// at the very start of RecordingChannel.
RecordingChannel* recorderOf(IVemroChannel* channel) {
    return reinterpret_cast<RecordingChannel*>(channel);
}

// Copies the bytes, as the buffer belongs to the caller, and reports the full size as written, so
// the engine sees no short or failed write.
int32_t recordWrite(IVemroChannel* channel, const char* data, int32_t size) {
    const auto* bytes = reinterpret_cast<const uint8_t*>(data);
    recorderOf(channel)->written.emplace_back(bytes, bytes + size);
    return size;
}

int32_t sidOf(IVemroChannel* channel) {
    return recorderOf(channel)->sid;
}

uint8_t channelNumber(IVemroChannel* /*channel*/) {
    return 0;
}

}  // namespace

// Gives the same bytes for the same arguments, so a test can build its expected data again instead
// of keeping it. The arithmetic wraps at 32 bits by design: frame 0 of kind 0 goes from state 0 to
// 12345, whose upper half gives byte 0, and the next byte is 0xDC.
std::vector<uint8_t> frameBytes(uint32_t frmNo, uint8_t kind, size_t size) {
    std::vector<uint8_t> bytes(size);
    uint32_t state = frmNo * 2654435761U + kind;
    for (uint8_t& byte : bytes) {
        state = state * 1103515245U + 12345U;
        // The low bits of such a generator repeat after a short period, so the byte is taken from
        // bits 16 to 23.
        byte = static_cast<uint8_t>(state >> 16);
    }
    return bytes;
}

// Packs the frame head as it is given, so a test may pass one that contradicts its frame. The
// serial number in the packet head stays 0; frame() fills it in afterwards.
Datagram StreamWriter::packet(uint8_t type, const AVFrameHead& frame, std::span<const uint8_t> payload,
                              uint8_t flags) {
    Datagram out(pelx::av::kMaxDataDatagram);
    const AVNewPacketHead head{.payLoadType = type, .flags = flags, .version = pelx::av::kPacketVersion};
    const size_t size = pelx::av::writeFramePacket(out, head, nullptr, nullptr, frame, payload);
    EXPECT_NE(size, 0U);
    out.resize(size);
    return out;
}

std::vector<std::pair<AVFrameHead, std::vector<uint8_t>>> StreamWriter::framePackets(
    uint8_t type, std::span<const uint8_t> data, std::span<const uint8_t> info) {
    std::vector<uint8_t> whole(data.begin(), data.end());
    whole.insert(whole.end(), info.begin(), info.end());
    // Rounds up, so 3008 bytes give three packets. With neither data nor information the count is
    // 0: no packet results, but the frame numbers below are still used up.
    const size_t count = (whole.size() + pelx::av::kMaxAVPayload - 1) / pelx::av::kMaxAVPayload;
    const uint32_t perKind = type == PACKET_AUDIO ? nextAudioNo++ : nextVideoNo++;
    const uint32_t frmNo = nextFrmNo++;
    std::vector<std::pair<AVFrameHead, std::vector<uint8_t>>> packets;
    size_t dataLeft = data.size();
    size_t at = 0;
    for (size_t index = 0; index < count; ++index) {
        const bool last = index + 1 == count;
        // Packets before the last take data alone, which keeps the frame information in one piece.
        // With 2040 bytes of data and 16 of information the packets hold 1024, 1016 and 16 bytes;
        // cutting at 1024 throughout would split the information. It has to fit in one packet
        // itself.
        const size_t take = last ? whole.size() - at : std::min(dataLeft, pelx::av::kMaxAVPayload);
        dataLeft -= last ? dataLeft : take;
        // nSequenceNo has two meanings: the position in the frame, or, in the packet flagged as
        // last, the length of the frame information.
        const AVFrameHead frame{
            .nPacketType = type,
            .nFlags = static_cast<uint8_t>(last ? pelx::av::kLastPacket : 0),
            .nPacketNo = nextPacketNo++,
            .nSequenceCount = static_cast<uint16_t>(count),
            .nSequenceNo = last ? static_cast<uint16_t>(info.size()) : static_cast<uint16_t>(index),
            .nPayload = static_cast<uint16_t>(take),
            .nFrmNo = frmNo,
            .nAVFrmNo = perKind};
        packets.emplace_back(frame, std::vector<uint8_t>(whole.begin() + at, whole.begin() + at + take));
        at += take;
    }
    return packets;
}

std::vector<Datagram> StreamWriter::frame(uint8_t type, std::span<const uint8_t> data,
                                          std::span<const uint8_t> info) {
    std::vector<Datagram> datagrams;
    for (const auto& [frame, payload] : framePackets(type, data, info)) {
        datagrams.push_back(packet(type, frame, payload));
        // Serials count datagrams across frames, which lets the receiver work out losses.
        // Datagrams from packet() or io() do not advance them.
        std::memcpy(datagrams.back().data() + offsetof(AVNewPacketHead, nSerialNo), &serial_,
                    sizeof(serial_));
        ++serial_;
    }
    return datagrams;
}

// Puts the type in front of the message and cuts the whole, so the type is in the first packet
// alone, and an empty message still gives one packet of four bytes. Frame and packet numbers are
// separate from those of the stream.
std::vector<Datagram> StreamWriter::io(uint8_t op, uint32_t ioType, std::span<const uint8_t> message) {
    std::vector<uint8_t> whole(sizeof(ioType));
    std::memcpy(whole.data(), &ioType, sizeof(ioType));
    whole.insert(whole.end(), message.begin(), message.end());
    const size_t count = (whole.size() + pelx::av::kMaxAVPayload - 1) / pelx::av::kMaxAVPayload;
    const uint32_t frmNo = nextIoFrmNo++;
    std::vector<Datagram> datagrams;
    for (size_t index = 0; index < count; ++index) {
        const size_t at = index * pelx::av::kMaxAVPayload;
        const size_t take = std::min(pelx::av::kMaxAVPayload, whole.size() - at);
        const AVFrameHead frame{.nPacketType = PACKET_IOCTRL,
                                .nFlags = op,
                                .nPacketNo = nextIoPacketNo++,
                                .nSequenceCount = static_cast<uint16_t>(count),
                                .nSequenceNo = static_cast<uint16_t>(index),
                                .nPayload = static_cast<uint16_t>(take),
                                .nFrmNo = frmNo};
        datagrams.push_back(packet(PACKET_IOCTRL, frame, std::span(whole).subspan(at, take), op));
    }
    return datagrams;
}

// Turns a plain datagram into its resent form by raising the type in both heads by one, so it
// relies on a resend type directly following its original. The argument is a copy, and the
// caller's datagram stays as it was. An FEC datagram has its frame head further back and does not
// fit here.
Datagram asResend(Datagram datagram) {
    const size_t frameAt = sizeof(AVNewPacketHead);
    ++datagram[0];
    ++datagram[frameAt + offsetof(AVFrameHead, nPacketType)];
    return datagram;
}

ReceiveTest::ReceiveTest() {
    channel.sid = session.sid;
    channel.base.ops.Write = recordWrite;
    channel.base.ops.GetSID = sidOf;
    channel.base.ops.GetChID = channelNumber;
    conn->channelInterface = &channel.base;
    AVInfo_t& state = conn->avInfo;
    for (const Queue& queue : kQueues) state.*queue.fifo = qova_packet_FifoNew(queue.kind);
    InitBBR(&state.m_bbr);
    state.m_nSID = session.sid;
}

// The body runs before the fixture's members are destroyed, so the connection's state is still
// there to be released.
ReceiveTest::~ReceiveTest() {
    AVInfo_t& state = conn->avInfo;
    for (const Queue& queue : kQueues) qova_packet_FifoRelease(state.*queue.fifo);
    DeinitBBR(&state.m_bbr);
}

// Sets directly what an accepted login-1 answer would leave on a client, without the server type
// and the abilities.
void ReceiveTest::accept(bool resend) {
    info().m_SorC = 0;
    info().m_bNewAVAPIProtocol = 1;
    info().m_retResult = pelx::av::kLoginAccepted;
    info().bResend = resend ? 1 : 0;
}

// Returns the engine's own result, which feedAll drops; a test that expects a refusal feeds the
// datagrams one by one.
int32_t ReceiveTest::feed(const Datagram& datagram) {
    const pelx::Lock lock(conn->avConnLock);
    return _doAVTransNew(conn.get(), datagram.data(), static_cast<int32_t>(datagram.size()));
}

void ReceiveTest::feedAll(const std::vector<Datagram>& datagrams) {
    for (const Datagram& datagram : datagrams) feed(datagram);
}

Received ReceiveTest::receive(int32_t type, int32_t dataRoom, int32_t infoRoom) {
    Received got;
    got.data.resize(static_cast<size_t>(dataRoom));
    got.info.resize(static_cast<size_t>(infoRoom));
    int32_t dataSize = 0;
    int32_t frameSize = 0;
    int32_t infoSize = 0;
    got.result = avRecvData_new(conn.get(), type, reinterpret_cast<char*>(got.data.data()), dataRoom,
                                &dataSize, &frameSize, reinterpret_cast<char*>(got.info.data()), infoRoom,
                                &infoSize, &got.index, &got.kind);
    // An incomplete frame is an error that still delivers data, so its bytes are kept, while its
    // information is cleared. For other errors both come back empty.
    got.data.resize(got.result >= 0 || got.result == AV_ER_INCOMPLETE_FRAME ? static_cast<size_t>(dataSize)
                                                                            : 0);
    got.info.resize(got.result >= 0 ? static_cast<size_t>(infoSize) : 0);
    got.frameSize = frameSize;
    return got;
}

// Goes through everything written since the fixture was made, oldest first, so the count grows
// over a test and back() is the newest. Other datagrams are skipped.
std::vector<pelx::av::Datagram> ReceiveTest::acknowledgements() const {
    std::vector<pelx::av::Datagram> acks;
    for (const Datagram& bytes : channel.written) {
        pelx::av::Datagram d;
        if (pelx::av::readDatagram(bytes, d) && d.form == pelx::av::DatagramForm::acknowledgement)
            acks.push_back(d);
    }
    return acks;
}

}  // namespace test::av
