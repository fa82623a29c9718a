// Both ends of the acknowledgements in one loop of virtual time: a sender whose first transmissions are
// partly lost, a receiver that acknowledges every 5 ms, and resends of what the acknowledgements mark. A loss
// among the last packets is never marked: nothing leaves well after it. The send engine's timer resends that
// one; the loop's stand-in resends the oldest packet not acknowledged once it is kRtoMs old.
#include <gtest/gtest.h>

#include <array>
#include <cstring>
#include <vector>

#include "packet/ack_builder.h"
#include "packet/ack_intake.h"

namespace {

using namespace pelx::av;

constexpr uint16_t kFirstNo = 65000;
constexpr uint32_t kPackets = 70000;  // past the 16-bit wrap
constexpr uint16_t kRespondMs = 20;
constexpr uint32_t kRtoMs = 200;
constexpr uint32_t kPerMs = 4;
/// Within a quarter of the respond time of the last packet (whole ms included), no later send marks a loss.
constexpr uint32_t kTail = kPerMs * (kRespondMs / 4 + 1);

uint16_t numberOf(uint32_t index) {
    return static_cast<uint16_t>(kFirstNo + index);
}

bool firstSendLost(uint32_t index) {
    return index % 17 == 5 || (index >= 30000 && index < 30100);
}

struct Loop {
    AckReceiverState receiver;
    AVSendNumbers receiverNumbers;
    std::vector<bool> arrived = std::vector<bool>(kPackets, false);
    uint32_t inOrder = 0;  ///< packets before this index all arrived
    uint32_t duplicates = 0;

    SendQueues queues{qova_packet_FifoNew(PACKET_LIST_TREE), qova_packet_FifoNew(PACKET_LIST_TREE),
                      qova_packet_FifoNew(PACKET_LIST_TREE)};
    AckSenderState sender;
    StatisticCounts counts;
    uint32_t resends = 0;
    std::vector<uint32_t> timerResends;
    uint32_t mostHeld = 0;

    Loop() {
        receiver.m_pCBlockFIFOLostPacket = qova_packet_FifoNew(PACKET_LIST_TREE);
        receiver.m_clientRecvPacketNo = static_cast<uint16_t>(kFirstNo - 1);
        receiver.m_clientLastAckRecvPacketNo = receiver.m_clientRecvPacketNo;
    }
    ~Loop() {
        qova_packet_FifoRelease(receiver.m_pCBlockFIFOLostPacket);
        qova_packet_FifoRelease(queues.m_pSBlockFIFOAVFrame);
        qova_packet_FifoRelease(queues.m_pSBlockFIFOIONonAcked);
        qova_packet_FifoRelease(queues.m_pSBlockFIFOIOResend);
    }

    void deliver(uint32_t index) {
        if (arrived[index]) {
            ++duplicates;
            return;
        }
        arrived[index] = true;
        noteAvPacket(receiver, numberOf(index), true);
        receiver.m_cRecvNew += 1;
        receiver.m_cRecvPacket = 1;
        while (inOrder < kPackets && arrived[inOrder]) ++inOrder;
        if (inOrder > 0) receiver.m_clientAVAckPacketNo = numberOf(inOrder - 1);
    }

    void send(uint32_t index, uint32_t now) {
        std::array<uint8_t, kSendHeadBytes> head{};
        const AVSendPacketInfo record{.nSendTime = now};
        const AVFrameHead frame{
            .nPacketType = PACKET_VIDEO_P, .nPacketNo = numberOf(index), .nSequenceCount = 1};
        std::memcpy(head.data(), &record, sizeof(record));
        std::memcpy(head.data() + kSendFrameHeadAt, &frame, sizeof(frame));
        const std::array<uint8_t, 64> data{};
        packet_t* entry = qova_packet_Alloc(data.data(), data.size(), head.data(), kSendHeadBytes, 0);
        entry->i_frmNo = index;
        entry->i_state = STATE_NONACK;
        ASSERT_NE(qova_packet_FifoPut(queues.m_pSBlockFIFOAVFrame, entry), 0U);
        if (!firstSendLost(index)) deliver(index);
    }

    void resendMarked(uint32_t now) {
        qova_packet_FifoLock(queues.m_pSBlockFIFOAVFrame);
        for (packet_t* e = qova_packet_FifoBegin(queues.m_pSBlockFIFOAVFrame); e != nullptr;
             e = qova_packet_FifoNext(e)) {
            if (e->i_state != STATE_RESEND) continue;
            const AVSendPacketInfo record{.nSendTime = now, .nResend = 1};
            std::memcpy(e->p_header, &record, sizeof(record));
            e->i_state = STATE_NONACK;
            ++resends;
            deliver(e->i_frmNo);
        }
        qova_packet_FifoUnlock(queues.m_pSBlockFIFOAVFrame);
    }

    void resendOnTimeout(uint32_t now) {
        qova_packet_FifoLock(queues.m_pSBlockFIFOAVFrame);
        packet_t* oldest = qova_packet_FifoBegin(queues.m_pSBlockFIFOAVFrame);
        while (oldest != nullptr && oldest->acked) oldest = qova_packet_FifoNext(oldest);
        AVSendPacketInfo record{};
        if (oldest != nullptr) std::memcpy(&record, oldest->p_header, sizeof(record));
        if (oldest != nullptr && now - record.nSendTime >= kRtoMs) {
            record = AVSendPacketInfo{.nSendTime = now, .nResend = 1};
            std::memcpy(oldest->p_header, &record, sizeof(record));
            timerResends.push_back(oldest->i_frmNo);
            deliver(oldest->i_frmNo);
        }
        qova_packet_FifoUnlock(queues.m_pSBlockFIFOAVFrame);
    }

    void acknowledge(uint32_t now) {
        std::array<uint8_t, kNewPacketBodyBytes + sizeof(AVNewPacketHead)> bytes{};
        const size_t size = buildAcknowledgement(receiver, receiverNumbers, kRespondMs, now, bytes);
        if (size == 0) return;
        Datagram datagram;
        ASSERT_TRUE(readDatagram(pelx::Bytes(bytes.data(), size), datagram));
        takeAcknowledgement(sender, counts, queues, datagram,
                            AckSituation{.now = now, .respondTimeMs = kRespondMs, .m_IOPacketNo = 0});
        std::array<packet_t*, 4096> acked{};
        const uint32_t moved =
            qova_packet_FifoMoveAckedFrames(queues.m_pSBlockFIFOAVFrame, acked.data(), acked.size());
        for (uint32_t i = 0; i < moved; ++i) qova_packet_Release(acked[i]);
    }
};

TEST(AckLoop, EveryPacketArrivesOnceAndLeavesTheSendQueueAcrossTheWrap) {
    Loop loop;
    uint32_t now = 10'000;
    uint32_t next = 0;
    while (next < kPackets || qova_packet_FifoCount(loop.queues.m_pSBlockFIFOAVFrame) != 0) {
        ASSERT_LT(now, 200'000U) << "the queue never drained; in order up to " << loop.inOrder;
        ++now;
        for (uint32_t i = 0; i < kPerMs && next < kPackets; ++i) loop.send(next++, now);
        if (now % 5 == 0) {
            loop.acknowledge(now);
            loop.resendMarked(now);
        }
        loop.resendOnTimeout(now);
        loop.mostHeld = std::max(loop.mostHeld, qova_packet_FifoCount(loop.queues.m_pSBlockFIFOAVFrame));
    }
    EXPECT_EQ(loop.inOrder, kPackets);
    EXPECT_EQ(loop.duplicates, 0U) << "nothing that arrived was sent again";
    uint32_t lost = 0;
    for (uint32_t i = 0; i < kPackets; ++i) lost += firstSendLost(i) ? 1 : 0;
    EXPECT_EQ(loop.resends + loop.timerResends.size(), lost);
    for (const uint32_t index : loop.timerResends) EXPECT_GE(index, kPackets - kTail) << "not at the tail";
    EXPECT_LT(loop.mostHeld, 1000U) << "acknowledgements keep the queue short";
    EXPECT_EQ(qova_packet_FifoCount(loop.receiver.m_pCBlockFIFOLostPacket), 0U);
}

}  // namespace
