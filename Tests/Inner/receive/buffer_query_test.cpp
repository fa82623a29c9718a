// What the application learns of the buffers: the frames really held, whatever numbers they carry, and
// the share of the receive buffer in use.
#include <cstring>

#include "packet/ack_intake.h"
#include "receive_fixture.h"

namespace test::av {

namespace {

using BufferQuery = ReceiveTest;

TEST_F(BufferQuery, AudioFramesAreCountedAsTheyAreHeldWholeOrReady) {
    accept(true);
    auto frames = std::vector{writer.frame(PACKET_AUDIO, frameBytes(0, 1, 100), {}),
                              writer.frame(PACKET_AUDIO, frameBytes(1, 1, 2000), {}),
                              writer.frame(PACKET_AUDIO, frameBytes(2, 1, 100), {}),
                              writer.frame(PACKET_VIDEO_P, frameBytes(3, 0, 100), {})};
    writer.nextFrmNo = 1000000;  // a frame far ahead counts once, not as the stretch before it
    frames.push_back(writer.frame(PACKET_AUDIO, frameBytes(4, 1, 100), {}));
    feedAll(frames[0]);
    feed(frames[1][0]);  // frame 1 waits for its second packet
    feedAll(frames[2]);
    feedAll(frames[3]);
    feedAll(frames[4]);
    int32_t audio = -1;
    int32_t video = -1;
    ASSERT_EQ(avCheckAVFrameBuf_new(conn.get(), &audio, &video), 0);
    EXPECT_EQ(audio, 3);
    EXPECT_EQ(video, 1);
    EXPECT_EQ(receive(1).result, 100);  // frame 0 was made ready, and is now taken
    ASSERT_EQ(avCheckAVFrameBuf_new(conn.get(), &audio, &video), 0);
    EXPECT_EQ(audio, 2);
    conn->avUserConfig.m_maxClientBufSize = 1000;
    EXPECT_FLOAT_EQ(avClientRecvBufUsageRate_new(conn.get()), 1.0F);
    conn->avUserConfig.m_maxClientBufSize = 4 * (1024 + 100 + 100 + 100);
    EXPECT_FLOAT_EQ(avClientRecvBufUsageRate_new(conn.get()), 0.25F);
}

// As between a stop, or an exit during a start, and the end of the calls that still hold the index.
TEST_F(BufferQuery, AConnectionWhoseQueuesWereFreedHoldsNoFrames) {
    accept(true);
    qova_packet_FifoRelease(std::exchange(info().m_pCBlockFIFOAVFrame, nullptr));
    int32_t audio = -1;
    int32_t video = -1;
    EXPECT_EQ(avCheckAVFrameBuf_new(conn.get(), &audio, &video), 0);
    EXPECT_EQ(audio, 0);
    EXPECT_EQ(video, 0);
}

TEST_F(BufferQuery, TheSendQueueCountsEachFrameItHoldsOnce) {
    struct Queued {
        uint8_t type;
        uint32_t frmNo;
        bool sent;  ///< only a sent packet carries its per-kind number
        bool acked;
    };
    const Queued queued[] = {{PACKET_VIDEO_I, 5, true, false},   {PACKET_VIDEO_I, 5, true, false},
                             {PACKET_AUDIO, 7, true, false},     {PACKET_VIDEO_P_RESEND, 9, true, false},
                             {PACKET_VIDEO_P, 10, true, true},   {PACKET_AUDIO, 11, false, false},
                             {PACKET_AUDIO, 12, false, false},   {PACKET_VIDEO_P, 13, false, false},
                             {PACKET_VIDEO_P, 13, false, false}, {PACKET_VIDEO_P, 14, false, false}};
    for (const Queued& q : queued) {
        uint8_t head[pelx::av::kSendHeadBytes] = {};
        const AVFrameHead frame{.nPacketType = q.type, .nAVFrmNo = q.sent ? q.frmNo + 100 : 0};
        std::memcpy(head + pelx::av::kSendFrameHeadAt, &frame, sizeof(frame));
        const uint8_t data[8] = {};
        packet_t* entry = qova_packet_Alloc(data, sizeof(data), head, sizeof(head), 0);
        entry->i_frmNo = q.frmNo;
        entry->acked = q.acked;
        ASSERT_NE(qova_packet_FifoPut(info().m_pSBlockFIFOAVFrame, entry), 0U);
    }
    int32_t video = -1;
    int32_t audio = -1;
    EXPECT_EQ(_avGetResendQueueFrameCount(conn.get(), &video, &audio), 0);
    EXPECT_EQ(video, 4);
    EXPECT_EQ(audio, 3);
}

}  // namespace

}  // namespace test::av
