// A write that waits for room, and what it answers when the stream ends meanwhile. Here, beside the stream's
// state, the test can see that a write is inside the stream before it ends it: no public call tells.
#include <gtest/gtest.h>

#include <future>
#include <vector>

#include "RDTAPIs/rdt_support.h"
#include "stream/stream.h"

namespace {

using namespace test;

/// How many writes are inside the stream; 0 once it is gone.
int32_t writesInside(int32_t id) {
    const pelx::Lock lock(pelx::rdt::globalLock());
    const RDTInfo_t* slot = pelx::rdt::slotOf(id);
    return slot != nullptr && slot->stream != nullptr ? slot->stream->bInRDTWrite : 0;
}

// A write waits once 4 MiB are unacknowledged. Ending the stream then ends it at once: a write that has
// queued part of its bytes answers their count, and after a destroy they reach the peer ahead of the end;
// one that has queued nothing answers that writes are closed, or that the peer's side ended.
TEST_F(HandMadePeer, WhoseWriteWaitsForRoomLearnsWhatItQueuedWhenTheStreamEnds) {
    enum class End { kDestroy, kAbort, kPeersQuit };
    struct Case {
        const char* what;
        End end;
        int32_t emptyWrite;  ///< What a write that has queued nothing answers.
    };
    uint32_t number = 0;
    for (const Case& c : {Case{"destroy", End::kDestroy, RDT_ER_DESTROYED},
                          {"abort", End::kAbort, RDT_ER_DESTROYED},
                          {"peer's quit", End::kPeersQuit, RDT_ER_INVALID_RDT_ID}}) {
        SCOPED_TRACE(c.what);
        HandPeer peer(core, 5, {.id = {0x5A5A0000 + number++, 0x55667788, RANDOM_ID_64_BYTES}});
        const int32_t id = peer.establish();
        ASSERT_GE(id, 0);
        // The peer acknowledges nothing yet.
        const std::vector<char> bytes(6 << 20, 'w');
        auto longWrite = std::async(std::launch::async, [&] {
            return RDT_Write(id, bytes.data(), static_cast<int32_t>(bytes.size()));
        });
        ASSERT_TRUE(eventually([&] { return sendQueue(id) > (4u << 20); }));
        auto emptyWrite = std::async(std::launch::async, [id] { return RDT_Write(id, "x", 1); });
        // A write that came after the end could find the stream gone: the end waits until both are inside.
        const bool bothInside = eventually([id] { return writesInside(id) == 2; });
        if (!bothInside) RDT_Abort(id);  // lets the test end
        ASSERT_TRUE(bothInside);

        auto ending = std::async(std::launch::async, [&] {
            if (c.end == End::kPeersQuit) peer.send(peer.header(RDT_MSG_QUIT));
            return c.end == End::kAbort ? RDT_Abort(id) : c.end == End::kDestroy ? RDT_Destroy(id) : 0;
        });
        const bool ended = longWrite.wait_for(kPatience) == std::future_status::ready;
        if (!ended) RDT_Abort(id);  // lets the test end
        ASSERT_TRUE(ended);
        const int32_t queued = longWrite.get();
        EXPECT_GT(queued, 4 << 20);
        EXPECT_LT(queued, 6 << 20);
        EXPECT_EQ(emptyWrite.get(), c.emptyWrite);
        if (c.end == End::kDestroy) {
            EXPECT_EQ(takeUntilEnd(peer).size(), static_cast<size_t>(queued));
            peer.send(peer.header(RDT_MSG_FIN_ACK, pelx::rdt::kFinId));
        }
        EXPECT_EQ(ending.get(), 0);
        if (c.end == End::kAbort) {
            EXPECT_TRUE(peer.expect(RDT_MSG_ABORT));
        } else if (c.end == End::kPeersQuit) {
            EXPECT_EQ(RDT_Destroy(id), RDT_ER_REMOTE_ABORT);  // what was queued never arrived
        }
    }
}

}  // namespace
