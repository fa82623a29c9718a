#include <gtest/gtest.h>

#include <vector>

#include "Inner/RDTAPIs/rdt_fakes.h"
#include "reliability/acknowledgements.h"
#include "reliability/sender_acks.h"

using namespace pelx;
using namespace pelx::rdt;
using namespace test;

namespace {

constexpr uint64_t kStartUs = 1'700'000'000'000'000;

using Ids = std::vector<uint32_t>;

RDTPacketHead_t ackOf(uint8_t type, uint32_t id) {
    return {kMagicWords, type, kRevision, 0, {id, 0}, 1, 0, 0};
}

/// A sender's list with the packets `first` to `last` queued.
struct Stream {
    Stream(uint32_t first, uint32_t last, uint8_t lastType = RDT_MSG_DATA) {
        const uint8_t body[100]{};
        for (uint32_t id = first; id <= last; ++id) {
            const uint8_t type = id == last ? lastType : uint8_t{RDT_MSG_DATA};
            const RDTPacketHead_t head{kMagicWords, type, kRevision, sizeof body, {id, 0}, 0, 0, 0};
            EXPECT_NE(list.append(head, body), nullptr);
        }
    }

    AckContext at(uint64_t nowUs, uint16_t window = 1000) { return {window, nowUs, rtt, sender}; }

    void sendNext(int count, uint64_t nowUs) {
        for (int i = 0; i < count; ++i) ASSERT_TRUE(list.transmitNextUnsent(at(nowUs)));
    }

    Ids ids() {
        Ids low;
        for (const RDTList_t& item : list.items()) low.push_back(item.Header.ID.low);
        return low;
    }

    Ids marked() {
        Ids low;
        for (const RDTList_t& item : list.items()) {
            if (item.bForceResend == RDT_RESEND_ASKED) low.push_back(item.Header.ID.low);
        }
        return low;
    }

    /// What went out since the last call.
    Ids newlySent() { return std::exchange(sender.sent, {}); }

    SendList list;
    RoundTrip rtt;
    RecordingSender sender;
};

TEST(RdtSender, ASelectiveAckRemovesItsRangeSamplesItsEndAndMarksTheGapBefore) {
    Stream stream(3, 10);
    stream.sendNext(2, kStartUs);
    for (int i = 1; i <= 4; ++i) stream.sendNext(1, kStartUs + i * 1000);
    stream.newlySent();

    RDT_PACKET_SACK2_t body{0, 1, {5, 0, 7, 0}};
    const Datagram sack{{kMagicWords, RDT_MSG_DATA_SACK2, kRevision, sizeof body, {2, 0}, 1, 0, 0},
                        bytesOf(body)};
    ASSERT_TRUE(handle_RDT_MSG_DATA_SACK2(sack, 0, stream.list, stream.at(kStartUs + 43000)));
    EXPECT_EQ(stream.ids(), (Ids{3, 4, 8, 9, 10}));
    EXPECT_EQ(stream.marked(), (Ids{3, 4}));
    EXPECT_EQ(stream.newlySent(), (Ids{9, 10}));
    EXPECT_EQ(stream.list.SendQueueCnt(), 5U);
    EXPECT_EQ(stream.list.BufSizeInSendQueue(), 500U);
    // From 7 alone, sent 40 ms before.
    EXPECT_EQ(stream.rtt.nSRTT, 40000U);
    EXPECT_EQ(stream.rtt.nRTTVAR, 20000U);
    EXPECT_EQ(stream.rtt.nRTO, 140000U);

    // A body that holds fewer ranges than it counts changes nothing.
    body.nCount = 2;
    const Datagram oneRange{sack.head, bytesOf(body).first(24)};
    EXPECT_FALSE(handle_RDT_MSG_DATA_SACK2(oneRange, 0, stream.list, stream.at(kStartUs + 50000)));
    body.nCount = 1;
    const Datagram cut{sack.head, bytesOf(body).first(23)};
    EXPECT_FALSE(handle_RDT_MSG_DATA_SACK2(cut, 0, stream.list, stream.at(kStartUs + 50000)));
    EXPECT_EQ(stream.ids(), (Ids{3, 4, 8, 9, 10}));
}

TEST(RdtSender, ACumulativeAckLetsOutOneMoreThanItRemovedWhileTheWindowAllows) {
    struct Case {
        uint16_t window;
        Ids sent;
    };
    for (const Case& c : {Case{1000, {13, 14, 15}}, Case{999, {}}}) {
        Stream stream(8, 16);
        stream.sendNext(5, kStartUs);
        stream.newlySent();
        handle_RDT_MSG_DATA_ACK2(ackOf(RDT_MSG_DATA_ACK2, 10), stream.list,
                                 stream.at(kStartUs + 1000, c.window));
        EXPECT_EQ(stream.ids(), (Ids{11, 12, 13, 14, 15, 16})) << c.window;
        EXPECT_EQ(stream.newlySent(), c.sent) << c.window;
    }

    // A FIN waits until it is the last packet out.
    Stream closing(0, 3, RDT_MSG_FIN);
    closing.sendNext(3, kStartUs);
    handle_RDT_MSG_DATA_ACK2(ackOf(RDT_MSG_DATA_ACK2, 2), closing.list, closing.at(kStartUs));
    EXPECT_EQ(closing.ids(), (Ids{3}));
    EXPECT_EQ(closing.newlySent(), (Ids{0, 1, 2}));
}

TEST(RdtSender, ASingleAckFromANewerPeerMarksTheOlderPacketsForOneResend) {
    struct Case {
        uint8_t type;
        uint8_t revision;
        Ids marked;
    };
    for (const Case& c : {Case{RDT_MSG_DATA_ACK, 5, {5, 6, 7, 8}}, Case{RDT_MSG_DATA_ACK, 4, {}},
                          Case{RDT_MSG_URGENT_DATA_ACK, 5, {}}}) {
        Stream stream(5, 13);
        stream.sendNext(8, kStartUs);
        stream.newlySent();
        handle_RDT_MSG_DATA_ACK(ackOf(c.type, 9), c.revision, stream.list, stream.at(kStartUs + 1000));
        EXPECT_EQ(stream.ids(), (Ids{5, 6, 7, 8, 10, 11, 12, 13})) << int{c.revision};
        EXPECT_EQ(stream.marked(), c.marked) << int{c.revision};
        EXPECT_EQ(stream.newlySent(), (Ids{13}));
    }
}

// A receiver whose reader made room again asks for every packet out at once, with an answer that names no
// packet: across the wrap of the low word, it marks each packet out for one resend, and takes nothing off,
// not the FIN either. Once the resends went out, asking again marks nothing.
TEST(RdtSender, TheAskForWhatWasDroppedMarksThePacketsOutOnceAndTakesNothingOff) {
    Stream stream(0, 0);
    stream.list.___ListItem_ClearAll();
    const uint8_t body[100]{};
    for (const U64 id : {U64{0xEFFFFFFF, 7}, U64{kLastLowWord, 7}, U64{0, 8}, U64{1, 8}}) {
        ASSERT_NE(stream.list.append({kMagicWords, RDT_MSG_DATA, kRevision, sizeof body, id, 0, 0, 0}, body),
                  nullptr);
    }
    ASSERT_NE(stream.list.append({kMagicWords, RDT_MSG_FIN, kRevision, 0, kFinId, 0, 0, 0}, {}), nullptr);
    stream.sendNext(3, kStartUs);
    stream.newlySent();

    const RDTPacketHead_t ask = resendRequest(9);
    EXPECT_EQ(ask.MsgType, RDT_MSG_DATA_ACK);
    EXPECT_EQ(ask.Reserved, 9);
    EXPECT_GT(ask.ID, (U64{kLastLowWord, UINT32_MAX}));
    EXPECT_LT(ask.ID, kFinId);
    handle_RDT_MSG_DATA_ACK(ask, kRevision, stream.list, stream.at(kStartUs + 1000));
    EXPECT_EQ(stream.list.SendQueueCnt(), 5U);
    EXPECT_EQ(stream.list.BufSizeInSendQueue(), 400U);
    EXPECT_EQ(stream.list.items().back().Header.MsgType, RDT_MSG_FIN);
    EXPECT_EQ(stream.marked(), (Ids{0xEFFFFFFF, kLastLowWord, 0}));
    EXPECT_EQ(stream.newlySent(), Ids{});
    EXPECT_EQ(stream.rtt.nSRTT, 0U);

    for (RDTList_t& item : stream.list.items()) {
        if (item.bForceResend == RDT_RESEND_ASKED) {
            ASSERT_TRUE(stream.list.__Send_Data(item, stream.at(kStartUs + 2000)));
        }
    }
    handle_RDT_MSG_DATA_ACK(ask, kRevision, stream.list, stream.at(kStartUs + 3000));
    EXPECT_EQ(stream.marked(), Ids{});
    EXPECT_EQ(stream.list.SendQueueCnt(), 5U);
}

TEST(RdtSender, NoAcknowledgementTakesOffAPacketThatNeverWentOut) {
    Stream stream(0, 5);
    stream.sendNext(3, kStartUs);
    stream.sender.failing = true;  // nothing more goes out
    handle_RDT_MSG_DATA_ACK2(ackOf(RDT_MSG_DATA_ACK2, 5), stream.list, stream.at(kStartUs));
    EXPECT_EQ(stream.ids(), (Ids{3, 4, 5}));
    handle_RDT_MSG_DATA_ACK(ackOf(RDT_MSG_DATA_ACK, 4), 5, stream.list, stream.at(kStartUs));
    RDT_PACKET_SACK2_t body{0, 1, {3, 0, 5, 0}};
    const Datagram sack{{kMagicWords, RDT_MSG_DATA_SACK2, kRevision, sizeof body, {2, 0}, 1, 0, 0},
                        bytesOf(body)};
    EXPECT_TRUE(handle_RDT_MSG_DATA_SACK2(sack, 0, stream.list, stream.at(kStartUs)));
    EXPECT_EQ(stream.ids(), (Ids{3, 4, 5}));
    EXPECT_EQ(stream.list.SendQueueCnt(), 3U);
    EXPECT_EQ(stream.list.firstUnsent()->Header.ID, (U64{3, 0}));
    EXPECT_FALSE(stream.list.transmitNextUnsent(stream.at(kStartUs)));
    EXPECT_EQ(stream.list.firstUnsent()->Header.send, 0);
}

// An urgent write goes out at once even when the window holds back the packets queued before it.
TEST(RdtSender, TheAnswerToAnUrgentPacketSentAheadOfItsTurnTakesItOff) {
    Stream stream(0, 5, RDT_MSG_URGENT_DATA);
    stream.sendNext(2, kStartUs);
    ASSERT_TRUE(stream.list.__Send_Data(stream.list.items().back(), stream.at(kStartUs)));
    handle_RDT_MSG_DATA_ACK(ackOf(RDT_MSG_URGENT_DATA_ACK, 5), 5, stream.list, stream.at(kStartUs + 1000));
    EXPECT_EQ(stream.ids(), (Ids{0, 1, 2, 3, 4}));
    EXPECT_EQ(stream.list.SendQueueCnt(), 5U);
    EXPECT_EQ(stream.list.BufSizeInSendQueue(), 500U);
    // Its answer lets out the next packet in turn, as any answer does.
    EXPECT_EQ(stream.newlySent(), (Ids{0, 1, 5, 2}));
    EXPECT_EQ(stream.marked(), Ids{});
}

TEST(RdtRoundTrip, FollowsTheSamplesOfPacketsSentOnceWithinItsBounds) {
    struct Sample {
        uint64_t roundTripUs;
        uint8_t sendCount;
        uint32_t srtt;
        uint32_t rttvar;
        uint32_t rto;
    };
    RoundTrip estimate;
    EXPECT_EQ(estimate.nRTO, kInitialRtoUs);
    const Sample samples[] = {
        {40000, 1, 40000, 20000, 140000},  {60000, 1, 42500, 20000, 142500},
        {900000, 2, 42500, 20000, 142500},  // which copy was answered is unknown
        {42500, 1, 42500, 15000, 142500},  {10'000'000, 1, 1287187, 2500625, kMaxRtoUs},
    };
    uint64_t nowUs = kStartUs;
    for (const Sample& s : samples) {
        nowUs += s.roundTripUs;
        EXPECT_EQ(___CalcRTO(estimate, nowUs - s.roundTripUs, s.sendCount, nowUs), s.rto) << s.roundTripUs;
        EXPECT_EQ(estimate.nSRTT, s.srtt) << s.roundTripUs;
        EXPECT_EQ(estimate.nRTTVAR, s.rttvar) << s.roundTripUs;
    }
    EXPECT_EQ(___CalcRTO(estimate, nowUs + 1, 1, nowUs), kMaxRtoUs);
    EXPECT_EQ(estimate.nSRTT, 1287187U);
}

TEST(RdtRoundTrip, AClockSetForwardOrBackWhileThePacketWasOutLeavesTheEstimate) {
    RoundTrip estimate;
    ___CalcRTO(estimate, kStartUs, 1, kStartUs + 40000);
    const RoundTrip before = estimate;
    for (const uint64_t nowUs : {kStartUs + 40000 + 3'600'000'000ULL, kStartUs - 3'600'000'000ULL}) {
        EXPECT_EQ(___CalcRTO(estimate, kStartUs + 40000, 1, nowUs), before.nRTO);
        EXPECT_EQ(estimate.nSRTT, before.nSRTT);
        EXPECT_EQ(estimate.nRTTVAR, before.nRTTVAR);
    }
}

TEST(RdtRoundTrip, AnAckOfAResentPacketLeavesTheEstimate) {
    Stream stream(0, 1);
    stream.sendNext(1, kStartUs);
    handle_RDT_MSG_DATA_ACK(ackOf(RDT_MSG_DATA_ACK, 0), 4, stream.list, stream.at(kStartUs + 30000));
    ASSERT_EQ(stream.rtt.nSRTT, 30000U);
    const RoundTrip before = stream.rtt;
    RDTList_t& resent = stream.list.items().front();
    ASSERT_EQ(resent.Header.send, 1);
    stream.list.__Send_Data(resent, stream.at(kStartUs + 100000));
    ASSERT_EQ(resent.Header.send, 2);
    handle_RDT_MSG_DATA_ACK(ackOf(RDT_MSG_DATA_ACK, 1), 4, stream.list, stream.at(kStartUs + 200001));
    EXPECT_TRUE(stream.list.items().empty());
    EXPECT_EQ(stream.rtt.nSRTT, before.nSRTT);
    EXPECT_EQ(stream.rtt.nRTO, before.nRTO);
}

}  // namespace
