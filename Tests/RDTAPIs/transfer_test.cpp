/*
 * Moves numbered byte patterns over RDT streams between the test and a peer started by Pair, and
 * checks what the calls answer while a stream runs and after it has ended. Both sides create the
 * stream on the same session, and what one writes under a number the other reads under that
 * number. Where the order of events matters, the two sides meet under a shared name before they go
 * on. The streams end by a destroy, an abort or a killed peer.
 */
#include <chrono>
#include <future>
#include <vector>

#include "RDTAPIs/rdt_support.h"
#include "Support/end_to_end.h"

namespace {

using namespace test;

constexpr uint64_t kBothWaysBytes = 32ull << 20;
/// What a receiver holds unread at most, give or take one packet.
constexpr uint32_t kUnreadBound = (16u << 20) + 1280;

/// The peer's side of a transfer: it reads what comes while it writes its own, and ends gracefully at once.
void sendAndReceive(int32_t sid, bool secure, uint64_t bytes) {
    const RdtModule rdt;
    const int32_t id = createOn(sid, secure, true);
    ASSERT_GE(id, 0);
    // Reads on a thread of its own: if both sides wrote all 32 MiB first, each receiver would fill
    // at about 16 MiB and both writes would wait for a reader that had not started.
    auto reading = std::async(std::launch::async, [&] { return readPattern(id, 1, bytes); });
    EXPECT_EQ(writePattern(id, 2, bytes), 0);
    EXPECT_EQ(reading.get().rightBytes, bytes);
    // Much of what it wrote may not have arrived yet: the destroy sends it first.
    EXPECT_EQ(RDT_Destroy(id), 0);
}

// The parameter chooses a secure stream when true and a plain one when false.
class Transfer : public testing::TestWithParam<bool> {};

TEST_P(Transfer, CarriesBothWaysAtOnceThroughLossReorderingAndDuplicationUpToTheEnd) {
    const bool secure = GetParam();
    const lab::Impairment link{.loss = 0.02, .duplication = 0.01, .reordering = 0.02, .reorderDelay = 2ms};
    Pair pair({.link = link},
              [secure](int32_t sid, lab::Channel&) { sendAndReceive(sid, secure, kBothWaysBytes); });
    const RdtModule rdt;
    const int32_t id = createOn(pair.sid(), secure, false);
    ASSERT_GE(id, 0);
    auto reading = std::async(std::launch::async, [&] { return readPattern(id, 2, kBothWaysBytes); });
    // The numbers mirror the peer's: 1 goes from here to there and 2 comes back, so the two
    // directions cannot be taken for each other.
    EXPECT_EQ(writePattern(id, 1, kBothWaysBytes), 0);
    const ReadOutcome read = reading.get();
    EXPECT_EQ(read.rightBytes, kBothWaysBytes);
    EXPECT_EQ(read.error, 0);
    // Both codes count as a graceful end. The id outlives it: a write is refused, but the first
    // destroy still answers 0, and only the second finds the id gone.
    const int32_t end = readEnd(id);
    EXPECT_TRUE(end == RDT_ER_DESTROYED || end == RDT_ER_RECV_DATA_END) << end;
    EXPECT_EQ(RDT_Write(id, "late", 4), RDT_ER_INVALID_RDT_ID);
    EXPECT_EQ(RDT_Destroy(id), 0);
    EXPECT_EQ(RDT_Destroy(id), RDT_ER_INVALID_RDT_ID);
}

INSTANTIATE_TEST_SUITE_P(PlainAndSecure, Transfer, testing::Bool(),
                         [](const auto& test) { return test.param ? "Secure" : "Plain"; });

TEST(SlowReader, HoldsBackItsPeerAndLosesNothing) {
    // More than both ends hold together: with about 16 MiB unread at the receiver and some 4 MiB
    // queued at the sender, roughly half of it stays unwritten until reading starts.
    constexpr uint64_t kBytes = 40ull << 20;
    Pair pair([](int32_t sid, lab::Channel& parent) {
        const RdtModule rdt;
        const int32_t id = RDT_Create(sid, 20000, 1);
        ASSERT_GE(id, 0);
        EXPECT_EQ(writePattern(id, 3, kBytes), 0);
        parent.meet("written");
        EXPECT_EQ(RDT_Destroy(id), 0);
    });
    const RdtModule rdt;
    const int32_t id = RDT_Create(pair.sid(), 20000, 1);
    ASSERT_GE(id, 0);
    // Not a byte is read until the receiver is full and the sender has to wait.
    st_RDT_Status status{};
    uint32_t most = 0;
    const auto fill = [&] {
        EXPECT_EQ(RDT_Status_Check(id, &status), 0);
        most = std::max(most, status.BufSizeInRecvQueue);
        return status.BufSizeInRecvQueue >= (15u << 20);
    };
    ASSERT_TRUE(eventually(fill));
    // Sampling goes on for a second after the queue is nearly full, since a sender that was not
    // held back would pass the bound only then.
    for (const auto end = std::chrono::steady_clock::now() + 1s; std::chrono::steady_clock::now() < end;) {
        fill();
        std::this_thread::sleep_for(10ms);
    }
    EXPECT_LE(most, kUnreadBound);

    // Reading has to start before the meeting: the peer gets there only when its write has
    // finished, which needs room here. The other order would leave both sides waiting.
    auto reading = std::async(std::launch::async, [&] { return readPattern(id, 3, kBytes); });
    pair.peer().meet("written");
    EXPECT_EQ(reading.get().rightBytes, kBytes);
    const int32_t end = readEnd(id);
    EXPECT_TRUE(end == RDT_ER_DESTROYED || end == RDT_ER_RECV_DATA_END) << end;
    EXPECT_EQ(RDT_Destroy(id), 0);
}

TEST(EndOfThePeer, ByAbortReachesReadsWritesAndTheDestroy) {
    Pair pair([](int32_t sid, lab::Channel& parent) {
        const RdtModule rdt;
        const int32_t id = RDT_Create(sid, 20000, 1);
        ASSERT_GE(id, 0);
        EXPECT_EQ(writePattern(id, 4, 1 << 20), 0);
        parent.meet("written");
        EXPECT_EQ(RDT_Abort(id), 0);
        EXPECT_EQ(RDT_Abort(id), RDT_ER_INVALID_RDT_ID);
        parent.meet("aborted");
    });
    const RdtModule rdt;
    const int32_t id = RDT_Create(pair.sid(), 20000, 1);
    ASSERT_GE(id, 0);
    pair.peer().meet("written");
    pair.peer().meet("aborted");
    // The meeting does not show that the abort has arrived on the stream, so the read is tried
    // until it answers so.
    EXPECT_TRUE(eventually([&] { return readEnd(id, 0) == RDT_ER_REMOTE_ABORT; }));
    EXPECT_EQ(RDT_Write(id, "x", 1), RDT_ER_INVALID_RDT_ID);
    EXPECT_EQ(RDT_Flush(id), RDT_ER_INVALID_RDT_ID);
    EXPECT_EQ(RDT_Destroy(id), RDT_ER_REMOTE_ABORT);
}

TEST(EndOfThePeer, ByALocalAbortEndsTheCallsThatWait) {
    Pair pair([](int32_t sid, lab::Channel& parent) {
        const RdtModule rdt;
        const int32_t id = RDT_Create(sid, 20000, 1);
        ASSERT_GE(id, 0);
        parent.meet("aborted");
        EXPECT_EQ(readEnd(id), RDT_ER_REMOTE_ABORT);
    });
    const RdtModule rdt;
    const int32_t id = RDT_Create(pair.sid(), 20000, 1);
    ASSERT_GE(id, 0);
    // The time-out of 60000 is far longer than the test needs, so that the abort ends the read.
    // That it still waits after 100 ms shows the abort does not come before it.
    auto reading = std::async(std::launch::async, [id] { return readEnd(id, 60000); });
    EXPECT_EQ(reading.wait_for(100ms), std::future_status::timeout);
    EXPECT_EQ(RDT_Abort(id), 0);
    EXPECT_EQ(reading.get(), RDT_ER_LOCAL_ABORT);
    EXPECT_EQ(readEnd(id, 0), RDT_ER_INVALID_RDT_ID);
    pair.peer().meet("aborted");
}

TEST(EndOfThePeer, KilledInMidTransferEndsTheReaderAndTheWriter) {
    Pair pair([](int32_t sid, lab::Channel& parent) {
        const RdtModule rdt;
        const int32_t id = RDT_Create(sid, 20000, 1);
        ASSERT_GE(id, 0);
        parent.meet("created");
        writePattern(id, 5, 1ull << 40);
    });
    // Shortened so that the silence of the killed peer is noticed within the 20000 that the last
    // read allows; 60 is set again at the end.
    PELX_Setup_Session_Alive_Timeout(3);
    const RdtModule rdt;
    const int32_t id = RDT_Create(pair.sid(), 20000, 1);
    ASSERT_GE(id, 0);
    pair.peer().meet("created");
    auto writing = std::async(std::launch::async, [id] { return writePattern(id, 6, 1ull << 40); });
    EXPECT_EQ(readPattern(id, 5, 4 << 20).rightBytes, 4u << 20);
    pair.peer().kill();
    // The last argument is where the pattern goes on: 4 MiB were already checked, so this read's
    // first byte is compared as byte 4194304.
    const ReadOutcome rest = readPattern(id, 5, 1ull << 40, 20000, 4 << 20);
    EXPECT_EQ(rest.error, RDT_ER_DESTROYED);
    const int32_t written = writing.get();
    EXPECT_TRUE(written == RDT_ER_INVALID_RDT_ID || written == PELX_ER_REMOTE_TIMEOUT_DISCONNECT) << written;
    EXPECT_EQ(RDT_Destroy(id), RDT_ER_REMOTE_ABORT);  // what was in flight never arrived
    PELX_Setup_Session_Alive_Timeout(60);
}

// A stream's receive thread waits on its channel with no time-out, and the peer has gone quiet, so its read
// cannot end by itself: an abort that waited for it would never return. Four streams, so that the peer's
// aborts also come right after creates that it has just seen through.
TEST(SecureStream, EndsWithoutWaitingForTheReadOfItsReceiveThread) {
    constexpr uint8_t kStreams = 4;
    Pair pair([](int32_t sid, lab::Channel& parent) {
        const RdtModule rdt;
        std::vector<int32_t> ids;
        for (uint8_t channel = 1; channel <= kStreams; ++channel) {
            ids.push_back(createOn(sid, true, true, 20000, channel));
            EXPECT_GE(ids.back(), 0);
        }
        for (const int32_t id : ids) EXPECT_EQ(RDT_Abort(id), 0);
        parent.meet("aborted");
        parent.meet("done");  // the session stays, and its end wakes nobody
    });
    const RdtModule rdt;
    std::vector<int32_t> ids;
    for (uint8_t channel = 1; channel <= kStreams; ++channel) {
        ids.push_back(createOn(pair.sid(), true, false, 20000, channel));
        ASSERT_GE(ids.back(), 0);
    }
    pair.peer().meet("aborted");
    // Seeing the remote abort first makes sure that each local abort below acts on a stream its
    // peer has already ended.
    for (const int32_t id : ids) ASSERT_EQ(readEnd(id), RDT_ER_REMOTE_ABORT);
    auto aborting = std::async(std::launch::async, [&ids] {
        for (const int32_t id : ids) EXPECT_EQ(RDT_Abort(id), 0);
    });
    EXPECT_EQ(aborting.wait_for(kPatience), std::future_status::ready);
    pair.peer().meet("done");
}

TEST(SecureCreate, FailsByItsCause) {
    // One way for a secure create to fail, with the code expected on each side; 0 in `peers`
    // accepts whatever negative code the peer gets.
    struct Case {
        const char* what;
        bool peerSecure;
        rdtClientAuthCb credentials;
        int32_t ours;
        int32_t peers;
    };
    const auto noPassword = [](char* identity, uint32_t room, char*, uint32_t, const void*) {
        std::strncpy(identity, "viewer", room);
    };
    for (const Case& c : {Case{"plain peer", false, clientPassword, RDT_ER_REMOTE_NOT_SUPPORT_DTLS,
                               RDT_ER_REMOTE_REQUIRE_DTLS},
                          {"no password", true, noPassword, RDT_ER_CREATE_DTLS_FAIL, 0}}) {
        SCOPED_TRACE(c.what);
        Pair pair([&c](int32_t sid, lab::Channel& parent) {
            const RdtModule rdt;
            const int32_t result = createOn(sid, c.peerSecure, true, 5000);
            if (c.peers != 0) {
                EXPECT_EQ(result, c.peers);
            } else {
                EXPECT_LT(result, 0);
            }
            // Keeps the peer's side up until the client's create has answered, so that its code
            // tells the cause and not the end of the session.
            parent.meet("done");
        });
        const RdtModule rdt;
        EXPECT_EQ(RDT_Client_Create(pair.sid(), 1, c.credentials, nullptr, 5000), c.ours);
        pair.peer().meet("done");
    }
}

}  // namespace
