#include "packet/ack_intake.h"

#include <gtest/gtest.h>

#include <array>
#include <cstring>
#include <vector>

namespace {

using namespace pelx::av;

constexpr uint16_t kRespondMs = 40;

/// A sender's queues, filled with packets already sent, and acknowledgements as they come off the wire.
class AckSender : public ::testing::Test {
protected:
    AckSender() {
        queues = {qova_packet_FifoNew(PACKET_LIST_TREE), qova_packet_FifoNew(PACKET_LIST_TREE),
                  qova_packet_FifoNew(PACKET_LIST_TREE)};
    }
    ~AckSender() override {
        qova_packet_FifoRelease(queues.m_pSBlockFIFOAVFrame);
        qova_packet_FifoRelease(queues.m_pSBlockFIFOIONonAcked);
        qova_packet_FifoRelease(queues.m_pSBlockFIFOIOResend);
    }

    /// Packet `no` of `type` with no + 100 data bytes, sent at `sendTime`.
    packet_t* send(uint16_t no, uint32_t sendTime, uint8_t type = PACKET_VIDEO_P, uint16_t resent = 0) {
        std::array<uint8_t, kSendHeadBytes> head{};
        const AVSendPacketInfo record{.nSendTime = sendTime, .nResend = resent};
        const AVFrameHead frame{.nPacketType = type, .nPacketNo = no, .nSequenceCount = 1};
        std::memcpy(head.data(), &record, sizeof(record));
        std::memcpy(head.data() + kSendFrameHeadAt, &frame, sizeof(frame));
        const std::vector<uint8_t> data(dataBytes(no), 0x5A);
        packet_t* entry = qova_packet_Alloc(data.data(), static_cast<uint32_t>(data.size()), head.data(),
                                            kSendHeadBytes, 0);
        entry->i_state = STATE_NONACK;
        EXPECT_NE(qova_packet_FifoPut(queues.m_pSBlockFIFOAVFrame, entry), 0U);
        return entry;
    }

    /// Packets first to last, each sent 10 ms after the one before, from `at`.
    void sendRun(uint16_t first, uint16_t last, uint32_t at) {
        for (auto no = first;; ++no, at += 10) {
            send(no, at);
            if (no == last) break;
        }
    }

    void queueIo(packet_fifo_t* fifo, uint16_t no) {
        const std::array<uint8_t, 50> data{};
        packet_t* entry = qova_packet_Alloc(data.data(), data.size(), nullptr, 0, 0);
        entry->i_frmNo = no;
        entry->i_state = STATE_NONACK;
        EXPECT_NE(qova_packet_FifoPut(fifo, entry), 0U);
    }

    static uint32_t dataBytes(uint16_t no) { return 100 + no % 7; }

    AckOutcome take(uint16_t cumulative, uint16_t end, std::vector<uint16_t> lostOffsets,
                    uint16_t io = 0xFFFF) {
        std::array<uint8_t, 1400> bytes{};
        const size_t size = writeAcknowledgement(
            bytes, AVNewPacketHead{.version = kPacketVersion},
            AVFrameACK{.nPacketNo = cumulative, .nPacketEndNo = end, .nIOPacketNo = io}, lostOffsets);
        Datagram datagram;
        EXPECT_TRUE(readDatagram(pelx::Bytes(bytes.data(), size), datagram));
        return takeAcknowledgement(state, counts, queues, datagram, situation);
    }

    void forgetReference() {
        state.rack_xmit_time = 0;
        state.rack_advanced = 0;
    }

    packet_t* find(uint16_t no) { return qova_packet_FifoSeekByPacketNo(queues.m_pSBlockFIFOAVFrame, no); }

    uint8_t typeOf(uint16_t no) {
        AVFrameHead frame{};
        std::memcpy(&frame, find(no)->p_header + kSendFrameHeadAt, sizeof(frame));
        return frame.nPacketType;
    }

    std::vector<uint16_t> resent() {
        std::vector<uint16_t> numbers;
        for (packet_t* e = qova_packet_FifoBegin(queues.m_pSBlockFIFOAVFrame); e != nullptr;
             e = qova_packet_FifoNext(e))
            if (e->i_state == STATE_RESEND) numbers.push_back(static_cast<uint16_t>(e->i_frmNo));
        return numbers;
    }

    SendQueues queues{};
    AckSenderState state;
    StatisticCounts counts;
    AckSituation situation{.now = 5000, .respondTimeMs = kRespondMs, .m_IOPacketNo = 0};
};

uint32_t bytesOf(std::initializer_list<uint16_t> numbers) {
    uint32_t total = 0;
    for (uint16_t no : numbers) total += 100 + no % 7;
    return total;
}

TEST_F(AckSender, CumulativeAndSelectiveNumbersAcknowledgeAndListedLossesAreSentAgain) {
    sendRun(95, 112, 1000);
    for (uint16_t no = 95; no <= 112; ++no) find(no)->i_frmNo = no;  // for resent() to name them
    const AckOutcome outcome = take(100, 110, {3, 7});

    EXPECT_EQ(resent(), (std::vector<uint16_t>{103, 107}));
    EXPECT_EQ(typeOf(103), PACKET_VIDEO_P_RESEND);
    EXPECT_EQ(outcome.resendMarked, 2U);
    const uint32_t cumulative = bytesOf({95, 96, 97, 98, 99, 100});
    const uint32_t selective = bytesOf({101, 102, 104, 105, 106, 108, 109, 110});
    EXPECT_EQ(outcome.ackedBytes, cumulative + selective);
    EXPECT_EQ(state.m_sAckBytePerSec.load(), cumulative + selective);
    // What arrived is acknowledged, in the stretch too, so that no timer sends it again.
    for (uint16_t no = 95; no <= 112; ++no)
        EXPECT_EQ(find(no)->acked, no <= 110 && no != 103 && no != 107) << no;
    EXPECT_EQ(state.rack_xmit_time, 1150U) << "the send time of 110";
    EXPECT_EQ(state.rack_advanced, 0);
    EXPECT_EQ(counts.m_cRecvCount, 1U);
    EXPECT_EQ(qova_packet_FifoSize(queues.m_pSBlockFIFOAVFrame), bytesOf({103, 107, 111, 112}));
    EXPECT_EQ(take(100, 110, {3, 7}).ackedBytes, 0U) << "counted once";
}

TEST_F(AckSender, TheStretchAcrossTheWrapIsWalkedOnce) {
    sendRun(65528, 6, 1000);
    for (packet_t* e = qova_packet_FifoBegin(queues.m_pSBlockFIFOAVFrame); e != nullptr;
         e = qova_packet_FifoNext(e))
        std::memcpy(&e->i_frmNo, e->p_header + pelx::fifo::kSendHeadPacketNoAt, sizeof(uint16_t));
    const AckOutcome outcome = take(65530, 4, {3, 8});  // 65533 and 2 are missing
    EXPECT_EQ(resent(), (std::vector<uint16_t>{65533, 2}));
    EXPECT_EQ(outcome.ackedBytes,
              bytesOf({65528, 65529, 65530}) + bytesOf({65531, 65532, 65534, 65535, 0, 1, 3, 4}));
}

TEST_F(AckSender, ALossIsSentAgainOnlyWhenItLeftWellBeforeTheReference) {
    struct Case {
        uint32_t lostSentAt;       ///< the reference, packet 20, left at 1000
        uint16_t referenceResent;  ///< packet 20 was itself sent again ...
        uint32_t now;              ///< ... and this much later it is trusted only after a respond time
        bool resend;
    };
    constexpr Case kCases[] = {
        {989, 0, 5000, true},
        {990, 0, 5000, false},  // 10 ms is a quarter of the respond time: it may be on its way
        {1000, 0, 5000, false},
        {1005, 0, 5000, false},  // sent after the reference
        {900, 1, 1030, false},   // the reference's own time is not yet trusted
        {900, 1, 1041, true},
    };
    for (const Case& c : kCases) {
        qova_packet_FifoEmpty(queues.m_pSBlockFIFOAVFrame);
        forgetReference();
        send(10, 800);
        send(11, c.lostSentAt)->i_frmNo = 11;
        send(20, 1000, PACKET_VIDEO_P, c.referenceResent);
        situation.now = c.now;
        take(10, 20, {1});
        EXPECT_EQ(resent().size(), c.resend ? 1U : 0U)
            << "lost sent at " << c.lostSentAt << ", now " << c.now;
    }
}

TEST_F(AckSender, NumbersThePeerChoseTouchOnlyWhatIsHeld) {
    sendRun(300, 305, 1000);
    find(302)->acked = true;  // acknowledged by an earlier one, then listed lost by a confused peer
    // A stretch of the whole number space, and losses of packets that were never sent.
    const AckOutcome outcome = take(299, 298, {3, 20000, 40000, 65535});
    EXPECT_TRUE(resent().empty()) << "an acknowledged packet is never sent again";
    EXPECT_EQ(outcome.ackedBytes, bytesOf({300, 301, 303, 304, 305}));

    // Nothing held at all: only the counters change.
    qova_packet_FifoEmpty(queues.m_pSBlockFIFOAVFrame);
    forgetReference();
    const AckOutcome none = take(7000, 7100, {5, 6});
    EXPECT_EQ(none.ackedBytes + none.resendMarked, 0U);
    EXPECT_EQ(counts.m_cRecvCount, 2U);
    EXPECT_EQ(state.rack_xmit_time, situation.now) << "a loss with no reference takes the present";
}

TEST_F(AckSender, TheIoNumberFreesIoPacketsAndEndsTheWaitOnceAllAreAcknowledged) {
    for (const uint16_t no : {65534, 65535, 0}) queueIo(queues.m_pSBlockFIFOIONonAcked, no);
    queueIo(queues.m_pSBlockFIFOIOResend, 1);
    situation.m_IOPacketNo = 2;
    state.m_retIOCtrlResult = -1;

    EXPECT_EQ(take(0, 0, {}, 0).ackedBytes, 150U);
    EXPECT_EQ(qova_packet_FifoCount(queues.m_pSBlockFIFOIONonAcked), 0U);
    EXPECT_EQ(qova_packet_FifoCount(queues.m_pSBlockFIFOIOResend), 1U);
    EXPECT_EQ(state.m_retIOCtrlResult.load(), -1) << "packet 1 is still out";

    EXPECT_EQ(take(0, 0, {}, 1).ackedBytes, 50U);
    EXPECT_EQ(state.m_retIOCtrlResult.load(), 0);
}

TEST_F(AckSender, InResendModeBbrLearnsWhatWasDelivered) {
    BBR bbr;
    InitBBR(&bbr);
    uint64_t us = 1'767'000'000'000'000;
    for (uint16_t no = 0; no < 40; ++no) OnSend(&bbr, no, 1100, us + no * 100);
    const uint32_t before = GetInFlight(&bbr);
    situation.bbr = &bbr;
    situation.nowUs = us + 40'000;
    take(19, 39, {5});
    EXPECT_LT(GetInFlight(&bbr), before);
    EXPECT_GT(GetInFlight(&bbr), 0U) << "the listed loss is still in flight";
    DeinitBBR(&bbr);
}

}  // namespace
