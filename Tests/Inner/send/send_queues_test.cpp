// Frames and IO messages as the peer sees them: how they are cut, what each packet's head says, and the
// limits that a send meets before anything is queued.
#include "send/send_queues.h"

#include <gtest/gtest.h>

#include <numeric>

#include "send/ioctrl_send.h"
#include "send_connection.h"

namespace {

using namespace pelx::av;
using test::SendConnection;

// The bytes count up from the seed and wrap after 255. Data and frame information start from
// different seeds, so joining them in the wrong order would show.
std::vector<uint8_t> pattern(size_t size, uint8_t seed) {
    std::vector<uint8_t> bytes(size);
    std::iota(bytes.begin(), bytes.end(), seed);
    return bytes;
}

// Sizes of the frame's data and of its information, and the payload that each packet should carry,
// in order.
struct CutCase {
    uint32_t data;
    uint32_t info;
    std::vector<uint16_t> payloads;
};

class FrameCutting : public ::testing::TestWithParam<CutCase> {};

// The information is never split: it joins the rest of the data if both fit in 1024 bytes, and
// otherwise gets a packet to itself.
TEST_P(FrameCutting, CarriesTheDataThenTheFrameInformationInTheLastPacket) {
    const CutCase& cut = GetParam();
    SendConnection server;
    const std::vector<uint8_t> data = pattern(cut.data, 1);
    const std::vector<uint8_t> info = pattern(cut.info, 200);
    ASSERT_EQ(avNewSendFrameData(server.conn(), reinterpret_cast<const char*>(data.data()),
                                 static_cast<int32_t>(data.size()), cut.info ? info.data() : nullptr,
                                 static_cast<int32_t>(info.size()), PACKET_VIDEO_I),
              0);
    server.sendCall();
    const std::vector<test::Sent> sent = server.take();
    const std::vector<const test::Sent*> packets = test::framePackets(sent);
    ASSERT_EQ(packets.size(), cut.payloads.size());

    std::vector<uint8_t> joined;
    for (size_t i = 0; i < packets.size(); ++i) {
        const Datagram& d = packets[i]->datagram;
        const bool last = i + 1 == packets.size();
        EXPECT_EQ(d.head.payLoadType, PACKET_VIDEO_I);
        EXPECT_EQ(d.frame.nPayload, cut.payloads[i]) << "packet " << i;
        EXPECT_EQ(d.frame.nSequenceCount, packets.size());
        // In the last packet this field holds the size of the frame information in place of the
        // packet's index. For 1030 + 16 bytes the last payload is 22 and the field says 16, so the
        // receiver can tell that the first 6 bytes are data.
        EXPECT_EQ(d.frame.nSequenceNo, last ? cut.info : i);
        EXPECT_EQ((d.frame.nFlags & kLastPacket) != 0, last);
        EXPECT_EQ((d.head.flags & kLastPacket) != 0, last);
        // The packet number equals the index here because this is the connection's first frame.
        EXPECT_EQ(d.frame.nPacketNo, i);
        EXPECT_EQ(d.frame.nFrmNo, 0U);
        joined.insert(joined.end(), d.payload.begin(), d.payload.end());
    }
    std::vector<uint8_t> expected = data;
    expected.insert(expected.end(), info.begin(), info.end());
    EXPECT_EQ(joined, expected);
}

// The data of 1030 leaves 6 bytes, which share a packet with the 16 of information. The data of
// 1020 leaves no room, since 1020 + 16 = 1036 is over 1024, so the information travels alone. With
// 3000 and no information the last packet is plain data, 3000 - 2048 = 952.
INSTANTIATE_TEST_SUITE_P(Sizes, FrameCutting,
                         ::testing::Values(CutCase{1024, 16, {1024, 16}}, CutCase{1030, 16, {1024, 22}},
                                           CutCase{3000, 0, {1024, 1024, 952}}, CutCase{1020, 16, {1020, 16}},
                                           CutCase{1, 1024, {1, 1024}},
                                           CutCase{2048, 1024, {1024, 1024, 1024}}, CutCase{100, 40, {140}}));

// Frames of 1500 bytes make two packets each, hence the pairs in the tables below. One counter
// runs over all frames from 0, while audio and video also have their own.
TEST(FrameSend, NumbersFramesAndMediaApartAndMarksTheLastPacketOfTheQueue) {
    SendConnection server;
    const std::vector<uint8_t> data = pattern(1500, 0);
    for (uint8_t type : {PACKET_VIDEO_I, PACKET_AUDIO, PACKET_VIDEO_P})
        ASSERT_EQ(avNewSendFrameData(server.conn(), reinterpret_cast<const char*>(data.data()), 1500, nullptr,
                                     0, type),
                  0);
    server.sendCall();
    const std::vector<test::Sent> sent = server.take();
    const auto packets = test::framePackets(sent);
    ASSERT_EQ(packets.size(), 6U);
    const uint32_t avFrames[] = {0, 0, 1, 1, 2, 2};
    const uint32_t mediaFrames[] = {1, 1, 1, 1, 2, 2};  // audio and video each count from 1
    for (size_t i = 0; i < packets.size(); ++i) {
        EXPECT_EQ(packets[i]->datagram.frame.nFrmNo, avFrames[i]);
        EXPECT_EQ(packets[i]->datagram.frame.nAVFrmNo, mediaFrames[i]);
        // The request to acknowledge at once is set on the packet that empties the queue, not at
        // the end of each frame: packets 1 and 3 end a frame without it.
        EXPECT_EQ((packets[i]->datagram.head.flags & kAcknowledgeNow) != 0, i == 5) << i;
    }
}

// A single frame as large as the whole queue is refused even when the queue is empty, but several
// may fill it together: 2048 + 2047 + 1 = 4096 are taken, and the next byte is not.
TEST(FrameSend, RefusesFrameInformationOverAPacketAndAFullQueue) {
    SendConnection server;
    server.conn()->avUserConfig.m_nResendQueueSize = 4096;
    const std::vector<uint8_t> data = pattern(4096, 0);
    const std::vector<uint8_t> info = pattern(1025, 0);
    const auto* bytes = reinterpret_cast<const char*>(data.data());
    EXPECT_EQ(avNewSendFrameData(server.conn(), bytes, 10, info.data(), 1025, PACKET_VIDEO_I),
              AV_ER_INVALID_ARG);
    EXPECT_EQ(avNewSendFrameData(server.conn(), bytes, 4096, nullptr, 0, PACKET_VIDEO_I),
              AV_ER_EXCEED_MAX_SIZE);
    EXPECT_EQ(avNewSendFrameData(server.conn(), bytes, 2048, nullptr, 0, PACKET_VIDEO_I), 0);
    EXPECT_EQ(avNewSendFrameData(server.conn(), bytes, 2047, nullptr, 0, PACKET_VIDEO_I), 0);
    EXPECT_EQ(avNewSendFrameData(server.conn(), bytes, 1, nullptr, 0, PACKET_VIDEO_I), 0);
    EXPECT_EQ(avNewSendFrameData(server.conn(), bytes, 1, nullptr, 0, PACKET_VIDEO_I), AV_ER_EXCEED_MAX_SIZE);
    // Sending does not make room: only what the peer acknowledges leaves the queue.
    server.sendCall();
    EXPECT_EQ(avNewSendFrameData(server.conn(), bytes, 1, nullptr, 0, PACKET_VIDEO_I), AV_ER_EXCEED_MAX_SIZE);
    // Packets 0 to 2 hold 1024 bytes each, so this frees 3072 and leaves 1023 + 1 = 1024 of the
    // 4096. A frame of 1024 then fits.
    server.acknowledge(2, 2);
    EXPECT_EQ(avNewSendFrameData(server.conn(), bytes, 1024, nullptr, 0, PACKET_VIDEO_I), 0);
    // Four frames were accepted, of 2048, 2047, 1 and 1024 bytes. The refused ones used up no
    // number.
    EXPECT_EQ(server.send().m_frmNo, 4U);
}

// A packet's head counts its frame's packets in 16 bits; a resend queue set past 64 MiB must not let a
// frame through whose count would wrap, and whose last packet would then take the whole frame.
TEST(FrameSend, RefusesAFrameOfMorePacketsThanAHeadCounts) {
    SendConnection server;
    server.conn()->avUserConfig.m_nResendQueueSize = 128U << 20;
    // 64 MiB are 65536 packets and the extra 1024 bytes make one more. In 16 bits the count of
    // 65537 would read as 1. The queue is set to 128 MiB, so its size is not what refuses the
    // frame.
    const std::vector<char> frame((64U << 20) + 1024);
    EXPECT_EQ(avNewSendFrameData(server.conn(), frame.data(), static_cast<int32_t>(frame.size()), nullptr, 0,
                                 PACKET_VIDEO_I),
              AV_ER_EXCEED_MAX_SIZE);
    EXPECT_EQ(avNewSendFrameData(server.conn(), frame.data(), 1024, nullptr, 0, PACKET_VIDEO_I), 0);
    EXPECT_EQ(server.send().m_frmNo, 1U);  // the refused frame took no number
}

struct IoCutCase {
    int32_t size;  ///< -1: no buffer
    std::vector<uint16_t> payloads;
};

class IoCutting : public ::testing::TestWithParam<IoCutCase> {};

// The four bytes of the IO type count towards the first packet, which leaves 1020 for data there.
// Unlike a media frame, the last packet keeps its plain index in nSequenceNo.
TEST_P(IoCutting, PutsTheIoTypeBeforeTheDataOfTheFirstPacket) {
    const IoCutCase& cut = GetParam();
    SendConnection server;
    const std::vector<uint8_t> data = pattern(cut.size < 0 ? 0 : static_cast<size_t>(cut.size), 7);
    const uint32_t ioType = 0x12345678;
    // The number of the message, 9, is given by the caller, whereas the packet numbers come from
    // the connection's own IO counter.
    ASSERT_EQ(avPutDataToIOFrameFifo(&server.info(), ioType, cut.size < 0 ? nullptr : data.data(),
                                     static_cast<uint32_t>(data.size()), 9, OPCODE_AV_IOCTRL_USER, nullptr,
                                     nullptr),
              0);
    server.sendCall();
    const std::vector<test::Sent> sent = server.take();
    const auto packets = test::framePackets(sent);
    ASSERT_EQ(packets.size(), cut.payloads.size());
    std::vector<uint8_t> joined;
    for (size_t i = 0; i < packets.size(); ++i) {
        const Datagram& d = packets[i]->datagram;
        EXPECT_EQ(d.head.payLoadType, PACKET_IOCTRL);
        EXPECT_EQ(d.head.flags, OPCODE_AV_IOCTRL_USER);
        EXPECT_EQ(d.frame.nPayload, cut.payloads[i]);
        EXPECT_EQ(d.frame.nSequenceNo, i);
        EXPECT_EQ(d.frame.nSequenceCount, packets.size());
        EXPECT_EQ(d.frame.nFrmNo, 9U);
        EXPECT_EQ(d.frame.nPacketNo, i);
        joined.insert(joined.end(), d.payload.begin(), d.payload.end());
    }
    uint32_t type = 0;
    // The type is read back from the first four bytes of the joined payloads, in the byte order of
    // the machine.
    std::memcpy(&type, joined.data(), sizeof(type));
    EXPECT_EQ(type, ioType);
    EXPECT_TRUE(std::equal(data.begin(), data.end(), joined.begin() + 4, joined.end()));
}

// A message without a buffer and one of size 0 look the same to the peer: just the type. 1020 + 4
// fills one packet exactly, 1021 spills one byte into a second, and 3000 + 4 = 3004 leaves 956 for
// the third.
INSTANTIATE_TEST_SUITE_P(Sizes, IoCutting,
                         ::testing::Values(IoCutCase{-1, {4}}, IoCutCase{0, {4}}, IoCutCase{1020, {1024}},
                                           IoCutCase{1021, {1024, 1}}, IoCutCase{3000, {1024, 1024, 956}}));

/// Whoever queues it, an IO message that no receiver holds is refused at the queue, before its packet
/// count (16 bits) could wrap, with no packet number taken.
TEST(IoQueue, RefusesAMessageOfMorePacketsThanAReceiverHolds) {
    SendConnection server;
    // A start value other than 0 makes it visible that the counter was left alone and that both
    // results were written even though the message was refused.
    server.send().m_IOPacketNo = 77;
    // The first size is the smallest that is refused. The second is 64 MiB, which with the type
    // comes to 65537 packets and would read as 1 in 16 bits.
    for (const uint32_t size : {uint32_t{kMaxIoMessageBytes}, uint32_t{64} << 20}) {
        std::vector<uint8_t> big(size);
        uint16_t first = 0;
        uint16_t last = 0;
        EXPECT_EQ(avPutDataToIOFrameFifo(&server.info(), 1, big.data(), size, 3, OPCODE_AV_IOCTRL_INNER,
                                         &first, &last),
                  AV_ER_EXCEED_MAX_SIZE)
            << size;
        EXPECT_EQ(first, 77U);
        EXPECT_EQ(last, 77U);
    }
    EXPECT_EQ(qova_packet_FifoCount(server.info().m_pSBlockFIFOIOFrame), 0U);
    EXPECT_EQ(server.send().m_IOPacketNo, 77U);
}

TEST(IoControlSend, RefusesAMessageThatNoReceiverTakes) {
    SendConnection server;
    std::vector<char> big(kMaxIoMessageBytes);
    EXPECT_EQ(avSendIOCtrlFrame(server.conn(), 1, big.data(), kMaxIoMessageBytes, OPCODE_AV_IOCTRL_USER),
              AV_ER_EXCEED_MAX_SIZE);
    // A missing buffer with a size above 0 is an argument error, while the queue itself takes a
    // missing buffer of size 0.
    EXPECT_EQ(avSendIOCtrlFrame(server.conn(), 1, nullptr, 5, OPCODE_AV_IOCTRL_USER), AV_ER_INVALID_ARG);
    EXPECT_EQ(qova_packet_FifoCount(server.info().m_pSBlockFIFOIOFrame), 0U);
    // The largest message that is taken: 128 packets, queued before the wait.
    server.conn()->sendWaiters.notify();
    // With the stop flag set, the wait for the peer's acknowledgement ends with an error. The
    // error therefore comes from the wait and not from a refusal, and the message is already in
    // the queue as its 128 packets.
    server.info().force_stop_server = AV_STOP_BY_USER;
    EXPECT_EQ(avSendIOCtrlFrame(server.conn(), 1, big.data(), kMaxIoMessageBytes - 1, OPCODE_AV_IOCTRL_USER),
              AV_ER_SERVER_FORCE_STOPPED);
    EXPECT_EQ(qova_packet_FifoCount(server.info().m_pSBlockFIFOIOFrame), 128U);
}

}  // namespace
