// The device's video numbering on the frame protocol, over a channel of the test's that can refuse a
// write: which frame numbers a failed send leaves to the next, which of a client's cleans number the
// stream anew, and what a second reset meets while one waits.
#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <thread>
#include <vector>

#include "fifo/fifo_kind.h"
#include "frame/frame_protocol.h"

namespace {

using namespace pelx::av::frame;

/// Keeps the frame number of every datagram written, and refuses the write named.
struct RefusingChannel {
    IVemroChannel base{};
    std::vector<uint32_t> frames;
    int writes = 0;
    int refuse = -1;

    static RefusingChannel& of(IVemroChannel* channel) {
        return *reinterpret_cast<RefusingChannel*>(channel);
    }

    RefusingChannel() {
        base.ops.Write = [](IVemroChannel* channel, const char* data, int32_t size) {
            RefusingChannel& self = of(channel);
            if (self.writes++ == self.refuse) return int32_t{-1};
            AVPacketHead head{};
            std::memcpy(&head, data, sizeof head);
            self.frames.push_back(head.frmNo);
            return size;
        };
        base.ops.GetRole = [](IVemroChannel*) { return int32_t{1}; };
    }
};
static_assert(offsetof(RefusingChannel, base) == 0);

struct Server {
    Server() {
        conn->channelInterface = &channel.base;
        AVInfo_t& info = conn->avInfo;
        info.m_SorC = 1;
        info.m_isConnected = 1;
        info.m_pBlockFIFOResend = qova_block_FifoNew(PACKET_BINARY_TREE);
    }
    ~Server() { qova_block_FifoRelease(conn->avInfo.m_pBlockFIFOResend); }

    int32_t send(const std::vector<char>& frame) {
        return _avSendFrameData(conn.get(), frame.data(), static_cast<int32_t>(frame.size()), nullptr, 0);
    }

    RefusingChannel channel;
    std::unique_ptr<AVConn> conn = std::make_unique<AVConn>();
};

/// A frame whose write failed after some of its pieces went out keeps its number: a next frame of the
/// same size under it would be put together with the pieces already sent and handed out whole. One whose
/// first piece failed leaves its number to the next.
TEST(FrameSendWithoutResend, AFailedFrameGivesItsNumberUpOnlyIfNoPieceWentOut) {
    const std::vector<char> frame(3000, 'f');  // three pieces
    struct Case {
        const char* name;
        int refuse;
        uint32_t next;
    };
    for (const Case c : {Case{"first piece", 0, 0}, Case{"second piece", 1, 1}, Case{"last piece", 2, 1}}) {
        SCOPED_TRACE(c.name);
        Server server;
        server.channel.refuse = c.refuse;
        EXPECT_LT(server.send(frame), 0);
        server.channel.frames.clear();
        ASSERT_EQ(server.send(frame), 0);
        EXPECT_EQ(server.channel.frames, std::vector<uint32_t>(3, c.next));
        EXPECT_EQ(server.conn->avInfo.m_frmNo, c.next + 1);
    }
}

/// A client's clean, as its inner message: the server numbers on from `expected`. The bytes of the
/// acknowledgement written.
int32_t innerClean(AVConn* conn, uint32_t number, uint32_t expected) {
    struct {
        uint32_t ioType = IOTYPE_INNER_RESET_VIDEO_SEND;
        st_ClientReset reset{};
    } body;
    body.reset = {0, expected};
    FrameDatagram d;
    d.head = frameHead(OPCODE_AV_IOCTRL_INNER, kAvHeadControl);
    d.head.frmNo = number;
    d.head.payLoad = sizeof body;
    d.body = pelx::Bytes(reinterpret_cast<const uint8_t*>(&body), sizeof body);
    return _avServerCtrlHandler(conn, d);
}

/// The inner count runs 1 to 255, then 0: a 0 after 255 is new, but a 0 again is a repeat whose
/// acknowledgement was lost, and taken again it would number frames already sent a second time.
TEST(FrameInnerIo, ARepeatedCleanNumberedZeroNumbersTheStreamOnlyOnce) {
    Server server;
    AVInfo_t& info = server.conn->avInfo;
    info.bResend = 1;
    info.m_pBlockFIFO = qova_block_FifoNew(PACKET_BINARY_TREE);
    const std::vector<char> frame(100, 'f');
    ASSERT_GT(innerClean(server.conn.get(), 255, 50), 0);
    EXPECT_EQ(info.m_frmNo, 50U);
    ASSERT_GT(innerClean(server.conn.get(), 0, 100), 0);
    EXPECT_EQ(info.m_frmNo, 100U);
    ASSERT_EQ(server.send(frame), 0);
    ASSERT_GT(innerClean(server.conn.get(), 0, 100), 0);
    EXPECT_EQ(info.m_frmNo, 101U);
    ASSERT_GT(innerClean(server.conn.get(), 1, 7), 0);
    EXPECT_EQ(info.m_frmNo, 7U);
    qova_block_FifoRelease(info.m_pBlockFIFO);
    info.m_pBlockFIFO = nullptr;
}

/// Two resets at once: the answer to one would end the other's wait, or the time-out of one let the other's
/// frames go before the client took its serial, so the second is refused while the first waits.
TEST(FrameReset, ASecondResetWhileOneWaitsIsRefusedAndChangesNothing) {
    Server server;
    AVInfo_t& info = server.conn->avInfo;
    info.m_bInfoReady = true;
    int32_t first = 1;
    std::thread waiting([&] { first = _avServResetBuffer_old(server.conn.get(), kResetVideo, 0); });
    const auto waits = [&] {
        const pelx::Lock lock(server.conn->avConnLock);
        return info.eVideoResetStatus == RESET_SENT;
    };
    while (!waits()) std::this_thread::yield();
    EXPECT_EQ(_avServResetBuffer_old(server.conn.get(), kResetAudio, 1000), AV_ER_CLEAN_BUFFER_RUNNING);
    {
        const pelx::Lock lock(server.conn->avConnLock);
        EXPECT_EQ(info.nResetAudioSerialNo, 0U);
        EXPECT_EQ(info.eAudioResetStatus, RESET_OK);
        const st_ResetAckData answer{kResetVideo, 1, 0, 500, 0};
        FrameDatagram d;
        d.head = frameHead(OPCODE_AV_RESET_BUFFER_ACK, kAvHeadControl);
        d.head.payLoad = sizeof answer;
        d.body = pelx::Bytes(reinterpret_cast<const uint8_t*>(&answer), sizeof answer);
        EXPECT_EQ(_avServerCtrlHandler(server.conn.get(), d), 0);
    }
    waiting.join();
    EXPECT_EQ(first, 0);
    EXPECT_EQ(info.m_frmNo, 500U);
    info.m_bInfoReady = false;
}

}  // namespace
