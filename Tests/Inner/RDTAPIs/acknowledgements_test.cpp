#include <gtest/gtest.h>

#include "Inner/RDTAPIs/rdt_fakes.h"
#include "reliability/acknowledgements.h"
#include "window/cubic_window.h"

using namespace pelx;
using namespace pelx::rdt;
using namespace test;

namespace {

constexpr uint64_t kStartUs = 1'700'000'000'000'000;
constexpr AckPeer kNewPeer{3, 1, 9, 5};
constexpr AckPeer kOldPeer{3, 1, 9, 4};

class Receiver : public testing::Test {
protected:
    Kept arrive(uint32_t id, uint64_t atUs, const AckPeer& peer = kNewPeer, uint16_t size = 100,
                uint8_t type = RDT_MSG_DATA) {
        const uint8_t body[kMaxPayloadBytes]{static_cast<uint8_t>(id)};
        const Datagram datagram{{kMagicWords, type, 5, size, {id, 0}, 1, 0, 0}, Bytes(body, size)};
        return handle_RDT_MSG_DATA(datagram, list_, acks_, atUs, peer, writer_);
    }

    static void expectAck2(const Written& written, uint32_t id) {
        EXPECT_EQ(written.head.MsgType, RDT_MSG_DATA_ACK2);
        EXPECT_EQ(written.head.ID, (U64{id, 0}));
        EXPECT_EQ(written.head.Reserved, kNewPeer.index);
        EXPECT_EQ(written.bytes, kHeaderBytes);
    }

    static void expectSack2(const Written& written, uint32_t last, uint32_t start, uint32_t end) {
        EXPECT_EQ(written.head.MsgType, RDT_MSG_DATA_SACK2);
        EXPECT_EQ(written.head.ID, (U64{last, 0}));
        EXPECT_EQ(written.bytes, kSackDatagramBytes);
        ASSERT_EQ(written.ranges.count, 1);
        EXPECT_EQ(written.ranges.range[0].start, (U64{start, 0}));
        EXPECT_EQ(written.ranges.range[0].end, (U64{end, 0}));
    }

    ReceiveList list_;
    Acknowledgements acks_;
    RecordingAckWriter writer_;
};

TEST_F(Receiver, InOrderPacketsGetOneCumulativeAckAtOnceAndTheRestWhenTheSpacingEnds) {
    arrive(0, kStartUs);
    auto written = writer_.take();
    ASSERT_EQ(written.size(), 1U);
    expectAck2(written[0], 0);

    arrive(1, kStartUs + 1000);
    arrive(2, kStartUs + 2000);
    EXPECT_TRUE(writer_.take().empty());
    EXPECT_EQ(acks_.heldBackUntil(), kStartUs + kAckSpacingUs);
    acks_.sendHeldBack(kStartUs + kAckSpacingUs - 1, kNewPeer, writer_);
    EXPECT_TRUE(writer_.take().empty());
    acks_.sendHeldBack(kStartUs + kAckSpacingUs, kNewPeer, writer_);
    written = writer_.take();
    ASSERT_EQ(written.size(), 1U);
    expectAck2(written[0], 2);
    EXPECT_FALSE(acks_.heldBackUntil());
    EXPECT_TRUE(writer_.queued.empty());
}

TEST_F(Receiver, APacketThatFillsAGapCarriesTheCumulativeAckPastTheHeldRun) {
    for (const uint32_t id : {0, 2, 3, 4}) arrive(id, kStartUs + id * 10000);
    auto written = writer_.take();
    ASSERT_EQ(written.size(), 2U);
    expectAck2(written[0], 0);
    expectSack2(written[1], 0, 2, 3);
    EXPECT_EQ(acks_.pendingSack2(), 1);  // the run begun at 4

    arrive(1, kStartUs + 50000);
    written = writer_.take();
    ASSERT_EQ(written.size(), 1U);
    expectAck2(written[0], 4);
    EXPECT_EQ(acks_.pendingSack2(), 0);
    EXPECT_EQ(acks_.nextExpected(), (U64{5, 0}));
}

TEST_F(Receiver, ARunThatGrowsWithinTheSpacingIsReportedWhenItEnds) {
    arrive(0, kStartUs);
    arrive(2, kStartUs + 100);
    arrive(3, kStartUs + 200);
    auto written = writer_.take();
    ASSERT_EQ(written.size(), 1U);
    EXPECT_EQ(acks_.heldBackUntil(), kStartUs + kAckSpacingUs);
    acks_.sendHeldBack(kStartUs + kAckSpacingUs, kNewPeer, writer_);
    written = writer_.take();
    ASSERT_EQ(written.size(), 1U);
    expectSack2(written[0], 0, 2, 3);

    // A packet past a gap reports the in-order ones first; a packet had twice is acknowledged again.
    arrive(1, kStartUs + 10000);
    arrive(5, kStartUs + 10100);
    arrive(5, kStartUs + 10200);
    written = writer_.take();
    ASSERT_EQ(written.size(), 2U);
    expectAck2(written[0], 3);
    expectSack2(written[1], 3, 5, 5);
    arrive(2, kStartUs + 10300);
    written = writer_.take();
    ASSERT_EQ(written.size(), 1U);
    expectAck2(written[0], 3);
    // The second copy of 5 ended the run that the first began, and began another.
    acks_.flush(kNewPeer, writer_);
    written = writer_.take();
    ASSERT_EQ(written.size(), 2U);
    expectAck2(written[0], 3);
    expectSack2(written[1], 3, 5, 5);
}

TEST_F(Receiver, ADuplicateIsAcknowledgedBothTimesAndKeptOnce) {
    EXPECT_EQ(arrive(0, kStartUs), Kept::kStored);
    EXPECT_EQ(arrive(0, kStartUs + 10000), Kept::kDuplicate);
    const auto written = writer_.take();
    ASSERT_EQ(written.size(), 2U);
    expectAck2(written[1], 0);
    EXPECT_EQ(list_.heldPackets(), 1U);
    EXPECT_EQ(list_.BufSizeInRecvQueue(), 100U);
}

TEST_F(Receiver, OlderPeersAndUrgentDataGetAnAnswerForEachPacket) {
    const AckPeer noHeartbeat{3, 1, 9, 0};
    arrive(0, kStartUs, kOldPeer);
    arrive(1, kStartUs, noHeartbeat);
    arrive(2, kStartUs, kNewPeer, 10, RDT_MSG_URGENT_DATA);
    ASSERT_EQ(writer_.queued.size(), 3U);
    EXPECT_EQ(writer_.queued[0].MsgType, RDT_MSG_DATA_ACK);
    EXPECT_EQ(writer_.queued[1].ID, (U64{1, 0}));
    EXPECT_EQ(writer_.queued[2].MsgType, RDT_MSG_URGENT_DATA_ACK);
    EXPECT_EQ(writer_.queued[2].Reserved, kNewPeer.index);
    EXPECT_TRUE(writer_.take().empty());
}

TEST_F(Receiver, UrgentDataInTheSequenceLeavesNoGapForTheCumulativeAck) {
    arrive(0, kStartUs);
    arrive(1, kStartUs + 10000, kNewPeer, 10, RDT_MSG_URGENT_DATA);
    arrive(2, kStartUs + 20000);
    const auto written = writer_.take();
    ASSERT_EQ(written.size(), 2U);
    expectAck2(written[1], 2);
    EXPECT_EQ(acks_.pendingSack2(), 0);
}

// A peer's data may come before its first heartbeat, which a lossy link can hold up.
TEST_F(Receiver, PacketsAnsweredBeforeThePeersRevisionWasKnownLeaveNoGapForTheCumulativeAck) {
    const AckPeer noHeartbeat{3, 1, 9, 0};
    arrive(0, kStartUs, noHeartbeat);
    arrive(1, kStartUs, noHeartbeat);
    arrive(2, kStartUs + 10000);
    const auto written = writer_.take();
    ASSERT_EQ(written.size(), 1U);
    expectAck2(written[0], 2);
    EXPECT_EQ(acks_.pendingSack2(), 0);
}

TEST_F(Receiver, KeepsOnlyWhatLiesWithinTheUnreadLimitOfThePacketTheReaderWaitsFor) {
    // Counted from the reader's place, so that a gap within reach can always be filled.
    const uint32_t reach = kMaxUnreadBytes / kMaxPayloadBytes;
    for (uint32_t id = 1; id < reach; ++id) {
        ASSERT_EQ(arrive(id, kStartUs, kOldPeer, kMaxPayloadBytes), Kept::kStored) << id;
    }
    EXPECT_EQ(arrive(reach, kStartUs, kOldPeer, kMaxPayloadBytes), Kept::kNoRoom);
    EXPECT_EQ(writer_.queued.size(), reach - 1);

    EXPECT_EQ(arrive(0, kStartUs, kOldPeer, kMaxPayloadBytes), Kept::kStored);
    EXPECT_EQ(writer_.queued.back().ID, kFirstId);
    EXPECT_LE(list_.BufSizeInRecvQueue(), kMaxUnreadBytes);
    ASSERT_TRUE(list_.__move_RecvList_to_tmp());
    list_.consume(kMaxPayloadBytes);
    EXPECT_EQ(arrive(reach, kStartUs, kOldPeer, kMaxPayloadBytes), Kept::kStored);
    EXPECT_EQ(arrive(reach + 1, kStartUs, kOldPeer, kMaxPayloadBytes), Kept::kNoRoom);
}

// What came beyond the limit is asked for once the reader has made room for a whole window past the first
// packet dropped: the sender has no more than that out from its oldest unanswered one. Once a drop, so that
// the asks come no oftener than a window of packets is read, and only while something dropped is missing.
TEST_F(Receiver, AsksForWhatItDroppedOnceItsReaderHasMadeRoomForAWindow) {
    const uint32_t reach = kMaxUnreadBytes / kMaxPayloadBytes;
    for (uint32_t id = 0; id < reach; ++id) {
        ASSERT_EQ(arrive(id, kStartUs, kOldPeer, kMaxPayloadBytes), Kept::kStored);
    }
    EXPECT_FALSE(list_.roomForDropped());
    EXPECT_EQ(arrive(reach + 3, kStartUs, kOldPeer, kMaxPayloadBytes), Kept::kNoRoom);
    EXPECT_EQ(arrive(reach, kStartUs, kOldPeer, kMaxPayloadBytes), Kept::kNoRoom);
    const auto readOne = [this] {
        ASSERT_TRUE(list_.__move_RecvList_to_tmp());
        list_.consume(kMaxPayloadBytes);
    };
    for (int round = 0; round < 2; ++round) {
        SCOPED_TRACE(round);
        for (uint32_t read = 0; read + 1 < kMaxWindow; ++read) {
            readOne();
            ASSERT_FALSE(list_.roomForDropped()) << read;
        }
        readOne();
        EXPECT_TRUE(list_.roomForDropped());
        EXPECT_FALSE(list_.roomForDropped());
        readOne();
        EXPECT_FALSE(list_.roomForDropped());
        // Filled up to the limit again, and a packet beyond it dropped.
        const uint32_t reader = list_.RecvID().low;
        for (uint32_t id = reader; id < reader + reach; ++id) {
            if (!list_.holds({id, 0})) {
                ASSERT_EQ(arrive(id, kStartUs, kOldPeer, kMaxPayloadBytes), Kept::kStored);
            }
        }
        ASSERT_EQ(arrive(reader + reach, kStartUs, kOldPeer, kMaxPayloadBytes), Kept::kNoRoom);
    }
    // The sender's time-out brought again what was dropped once the first room opened: nothing is asked
    // for, unless something of it is still missing.
    for (const bool allCame : {true, false}) {
        SCOPED_TRACE(allCame);
        const uint32_t reader = list_.RecvID().low;
        for (uint32_t id = reader; id < reader + reach; ++id) {
            if (!list_.holds({id, 0})) {
                ASSERT_EQ(arrive(id, kStartUs, kOldPeer, kMaxPayloadBytes), Kept::kStored);
            }
        }
        for (uint32_t id = reader + reach; id < reader + reach + 3; ++id) {
            ASSERT_EQ(arrive(id, kStartUs, kOldPeer, kMaxPayloadBytes), Kept::kNoRoom);
        }
        for (int read = 0; read < 3; ++read) readOne();
        for (uint32_t id = reader + reach; id < reader + reach + 3; ++id) {
            if (allCame || id != reader + reach + 1) {
                ASSERT_EQ(arrive(id, kStartUs, kOldPeer, kMaxPayloadBytes), Kept::kStored);
            }
        }
        for (uint32_t read = 3; read < kMaxWindow; ++read) readOne();
        EXPECT_EQ(list_.roomForDropped(), !allCame);
        EXPECT_FALSE(list_.roomForDropped());
    }
}

TEST_F(Receiver, DeliversInOrderAndCountsWhatIsUnread) {
    for (const auto& [id, size] : {std::pair{2, 30}, std::pair{0, 10}, std::pair{1, 20}}) {
        arrive(static_cast<uint32_t>(id), kStartUs, kOldPeer, static_cast<uint16_t>(size));
    }
    EXPECT_EQ(list_.BufSizeInRecvQueue(), 60U);
    for (const uint32_t id : {0, 1, 2}) {
        ASSERT_TRUE(list_.__move_RecvList_to_tmp()) << id;
        const Bytes unread = list_.unread();
        ASSERT_EQ(unread.size(), 10U * (id + 1));
        EXPECT_EQ(unread[0], id);
        list_.consume(5);
        EXPECT_TRUE(list_.__move_RecvList_to_tmp());  // still reading the same packet
        EXPECT_EQ(list_.unread().size(), 10U * (id + 1) - 5);
        list_.consume(1000);
    }
    EXPECT_EQ(list_.BufSizeInRecvQueue(), 0U);
    EXPECT_FALSE(list_.__move_RecvList_to_tmp());
    EXPECT_EQ(list_.RecvID(), (U64{3, 0}));
    EXPECT_EQ(arrive(1, kStartUs, kOldPeer), Kept::kDelivered);
    EXPECT_EQ(writer_.queued.back().ID, (U64{1, 0}));
}

}  // namespace
