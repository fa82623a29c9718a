// The frame and audio sends as the application calls them: which packet type a frame goes as, and what
// refuses it before anything is queued.
#include <gtest/gtest.h>

#include "send/send_packet.h"
#include "send/send_queues.h"
#include "send_connection.h"

namespace {

using namespace pelx::av;
using test::SendConnection;

/// The frame information's flags byte, as the application fills it.
struct FrameInfo {
    // Two bytes of codec come first, so flags is byte 2 and the whole struct is 16 bytes.
    uint16_t codec = 0;
    uint8_t flags = 0;
    uint8_t rest[13] = {};
};

// One row of the table: what the caller passes in, and the payload type that must stand in the
// datagram's head.
struct TypeCase {
    int32_t dataType;
    const FrameInfo* info;
    uint8_t packetType;
};

const FrameInfo kKeyFrame{.flags = 1};
const FrameInfo kPredicted{.flags = 0};

class FrameSendType : public ::testing::TestWithParam<TypeCase> {};

TEST_P(FrameSendType, FollowsTheDataTypeAndTheFrameFlags) {
    SendConnection server;
    const TypeCase& c = GetParam();
    // Without information the size must be 0 as well, since a null pointer with a size is refused.
    ASSERT_EQ(avSendFramePacket(server.conn(), c.dataType, "0123456789", 10, c.info,
                                c.info ? sizeof(FrameInfo) : 0),
              0);
    server.sendCall();
    // The list must outlive the packets below, which are pointers into it.
    const std::vector<test::Sent> sent = server.take();
    const auto packets = test::framePackets(sent);
    ASSERT_EQ(packets.size(), 1U);
    EXPECT_EQ(packets[0]->datagram.head.payLoadType, c.packetType);
}

INSTANTIATE_TEST_SUITE_P(Types, FrameSendType,
                         ::testing::Values(TypeCase{kVideoData, &kKeyFrame, PACKET_VIDEO_I},
                                           TypeCase{kVideoData, &kPredicted, PACKET_VIDEO_P},
                                           TypeCase{kVideoData, nullptr, PACKET_VIDEO_I},
                                           TypeCase{kAudioData, &kPredicted, PACKET_AUDIO}));

TEST(FrameSendChecks, RefuseBeforeQueuingAnything) {
    SendConnection server;
    SendConnection client(SendConnection::kClient);
    const char* data = "abc";
    // An unknown data type is no error: the call answers 0 yet queues nothing, which the count at
    // the end confirms.
    EXPECT_EQ(avSendFramePacket(server.conn(), 2, data, 3, nullptr, 0), 0) << "neither audio nor video";
    EXPECT_EQ(avSendFramePacket(server.conn(), kVideoData, nullptr, 3, nullptr, 0), AV_ER_INVALID_ARG);
    EXPECT_EQ(avSendFramePacket(server.conn(), kVideoData, data, 0, nullptr, 0), AV_ER_INVALID_ARG);
    // The data is valid here, so the refusal comes from the information: a size of 4 with no
    // pointer, then a size of 1025.
    EXPECT_EQ(avSendFramePacket(server.conn(), kVideoData, data, 3, nullptr, 4), AV_ER_INVALID_ARG);
    std::vector<uint8_t> info(1025);
    EXPECT_EQ(avSendFramePacket(server.conn(), kVideoData, data, 3, info.data(), 1025), AV_ER_INVALID_ARG);
    EXPECT_EQ(avSendFramePacket(client.conn(), kAudioData, data, 3, nullptr, 0), -20020)
        << "no two-way stream";
    // The same call now succeeds, so this flag alone held the client's audio back.
    client.conn()->enable_two_way_stream = 1;
    EXPECT_EQ(avSendFramePacket(client.conn(), kAudioData, data, 3, nullptr, 0), 0);

    // The states from here on are added and not reset, so the order of the checks is tested too: a
    // lost peer is reported before a closed channel, and a missing connection before both.
    server.info().ePELXChannelStatus = PELX_SESSION_CLOSE;
    EXPECT_EQ(avSendFramePacket(server.conn(), kAudioData, data, 3, nullptr, 0),
              AV_ER_CHANNEL_SESSION_CLOSED);
    server.info().m_bAbortedSess = 1;
    EXPECT_EQ(avSendFramePacket(server.conn(), kVideoData, data, 3, nullptr, 0),
              AV_ER_REMOTE_TIMEOUT_DISCONNECT);
    server.info().m_isConnected = 0;
    EXPECT_EQ(avSendFramePacket(server.conn(), kVideoData, data, 3, nullptr, 0), kAvErNotConnected);
    // No send call ran in this test, so nothing could have drained the queue: a count of 0 means
    // that no call on the server put anything in.
    EXPECT_EQ(qova_packet_FifoCount(server.info().m_pSBlockFIFOAVFrame), 0U);
}

}  // namespace
