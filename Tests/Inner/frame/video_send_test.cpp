// The device's video send on the frame protocol without resend, over a channel of the test's that can
// refuse a write: which frame numbers a failed send leaves to the next.
#include <gtest/gtest.h>

#include <cstring>
#include <memory>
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

}  // namespace
