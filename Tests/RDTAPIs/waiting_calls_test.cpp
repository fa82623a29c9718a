// Calls that wait on a stream whose peer takes nothing, and what ends them: a write that waits for room, a
// destroy that waits for the peer to take the rest, and a receiver whose reader let it fill up. What a write
// that waits answers when the stream ends is tested in the inner tests, which see that it is inside.
#include <gmock/gmock.h>

#include <future>
#include <set>
#include <vector>

#include "RDTAPIs/rdt_support.h"
#include "reliability/receive_list.h"

namespace {

using namespace test;

constexpr uint8_t kRevision = 5;
constexpr uint32_t kPayload = 1280;

Wiring wiringNumber(uint32_t number) {
    return {.id = {0x5A5A0000 + number, 0x55667788, RANDOM_ID_64_BYTES}};
}

// While a write waits for room, the library's own short messages are still queued at once by a write that
// may not wait; with another tag that write is refused.
TEST_F(HandMadePeer, WhoseStreamIsFullStillTakesAWriteThatMayNotWait) {
    HandPeer peer(core, kRevision, wiringNumber(10));
    const int32_t id = peer.establish();
    ASSERT_GE(id, 0);
    const std::vector<char> bytes(6 << 20, 'w');
    auto longWrite = std::async(
        std::launch::async, [&] { return RDT_Write(id, bytes.data(), static_cast<int32_t>(bytes.size())); });
    ASSERT_TRUE(eventually([&] { return sendQueue(id) > (4u << 20); }));
    const auto tag = static_cast<int32_t>(pelx::kCallerTag);
    auto shortWrite = std::async(std::launch::async, [&] { return RDT_Write_NoWait(tag, id, "ab", 2); });
    const bool queued = shortWrite.wait_for(kPatience) == std::future_status::ready;
    if (!queued) RDT_Abort(id);  // lets the test end
    ASSERT_TRUE(queued);
    EXPECT_EQ(shortWrite.get(), 2);
    EXPECT_EQ(RDT_Write_NoWait(tag + 1, id, "c", 1), RDT_ER_INVALID_ARG);
    EXPECT_EQ(RDT_Abort(id), 0);
    EXPECT_GT(longWrite.get(), 4 << 20);
}

// The peer lives, answers heartbeats, and acknowledges nothing, as one whose reader has stopped: the destroy
// waits for it without limit, and an abort or the end of RDT ends that wait. Of two aborts at once, one ends
// it and the other finds the stream being aborted, or gone.
TEST_F(HandMadePeer, ThatTakesNothingKeepsADestroyWaitingUntilAnAbortOrTheEndOfRdt) {
    uint32_t number = 10;
    for (const bool deinitialise : {false, true}) {
        SCOPED_TRACE(deinitialise ? "de-initialisation" : "abort");
        HandPeer peer(core, kRevision, wiringNumber(number++));
        const int32_t id = peer.establish();
        ASSERT_GE(id, 0);
        ASSERT_EQ(RDT_Write(id, "unread", 6), 6);
        auto destroying = std::async(std::launch::async, [id] { return RDT_Destroy(id); });
        ASSERT_TRUE(eventually([id] { return RDT_Flush(id) == RDT_ER_DESTROYED; }));
        EXPECT_EQ(RDT_Destroy(id), RDT_ER_DESTROYED);

        auto ending =
            std::async(std::launch::async, [&] { return deinitialise ? RDT_DeInitialize() : RDT_Abort(id); });
        auto secondAbort = std::async(std::launch::async, [&] { return deinitialise ? 0 : RDT_Abort(id); });
        // The peer answers the heartbeats meanwhile, so that the watchdog does not end the destroy either.
        bool toldOfAbort = false;
        const auto until = std::chrono::steady_clock::now() + kPatience;
        while (destroying.wait_for(0s) != std::future_status::ready &&
               std::chrono::steady_clock::now() < until) {
            const auto message = peer.next(10ms);
            toldOfAbort = toldOfAbort || (message && message->head.MsgType == RDT_MSG_ABORT);
        }
        const bool ended = destroying.wait_for(0s) == std::future_status::ready;
        if (!ended) peer.send(peer.header(RDT_MSG_QUIT));  // lets the test end
        ASSERT_TRUE(ended);
        EXPECT_EQ(destroying.get(), RDT_ER_LOCAL_ABORT);
        if (deinitialise) {
            EXPECT_EQ(ending.get(), 0);
        } else {
            const std::set<int32_t> aborts{ending.get(), secondAbort.get()};
            EXPECT_TRUE(aborts == (std::set<int32_t>{0, RDT_ER_LOCAL_ABORT}) ||
                        aborts == (std::set<int32_t>{0, RDT_ER_INVALID_RDT_ID}))
                << testing::PrintToString(aborts);
        }
        EXPECT_TRUE(toldOfAbort || peer.expect(RDT_MSG_ABORT));
        if (deinitialise) {
            ASSERT_GT(RDT_Initialize(), 0);
        } else {
            EXPECT_EQ(RDT_Abort(id), RDT_ER_INVALID_RDT_ID);
        }
    }
}

std::string packetBody(uint32_t packet) {
    std::string body(kPayload, '\0');
    for (uint32_t i = 0; i < kPayload; ++i)
        body[i] = static_cast<char>(patternByte(7, uint64_t{packet} * kPayload + i));
    return body;
}

// A reader that took nothing let its receiver fill, and what came beyond was dropped unanswered; its sender
// has long backed off. The room that the reader makes is told to the sender at once, which then resends.
TEST_F(HandMadePeer, WhoseReaderLetItsReceiverFillIsAskedForWhatWasDroppedOnceThereIsRoom) {
    constexpr uint32_t kHeld = pelx::rdt::kMaxUnreadBytes / kPayload;
    constexpr uint32_t kDropped = 50;
    HandPeer peer(core, kRevision);
    const int32_t id = peer.establish();
    ASSERT_GE(id, 0);
    ASSERT_TRUE(deliver(peer, 0, kHeld, packetBody));
    for (uint32_t packet = kHeld; packet < kHeld + kDropped; ++packet)
        peer.sendData(packet, packetBody(packet));
    // The answer to a heartbeat comes once everything before it was handled.
    peer.send(peer.header(RDT_MSG_HEARTBIT));
    ASSERT_TRUE(peer.expect(RDT_MSG_HEARTBIT_ACK));
    st_RDT_Status status{};
    ASSERT_EQ(RDT_Status_Check(id, &status), 0);
    EXPECT_EQ(status.BufSizeInRecvQueue, kHeld * kPayload);

    ASSERT_EQ(readPattern(id, 7, uint64_t{kHeld} * kPayload).rightBytes, uint64_t{kHeld} * kPayload);
    const auto ask = peer.expect(RDT_MSG_DATA_ACK);
    ASSERT_TRUE(ask);
    // It names no packet, and so takes none off the sender: every one older is to go again.
    EXPECT_GT(ask->head.ID, (U64{pelx::rdt::kLastLowWord, UINT32_MAX}));
    EXPECT_LT(ask->head.ID, pelx::rdt::kFinId);
    EXPECT_EQ(ask->head.Reserved, HandPeer::kIndex);

    ASSERT_TRUE(deliver(peer, kHeld, kHeld + kDropped, packetBody));
    EXPECT_EQ(readPattern(id, 7, kDropped * kPayload, 5000, uint64_t{kHeld} * kPayload).rightBytes,
              kDropped * kPayload);
    EXPECT_EQ(RDT_Abort(id), 0);
}

}  // namespace
