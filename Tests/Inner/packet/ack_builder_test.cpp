#include "packet/ack_builder.h"

#include <gtest/gtest.h>

#include <array>
#include <atomic>
#include <thread>
#include <vector>

#include "packet/datagram.h"

namespace {

using namespace pelx::av;

/// A receiver's acknowledgement state with its loss list, and the acknowledgements it builds, read back.
class AckReceiver : public ::testing::Test {
protected:
    AckReceiver() { state.m_pCBlockFIFOLostPacket = qova_packet_FifoNew(PACKET_LIST_TREE); }
    ~AckReceiver() override { qova_packet_FifoRelease(state.m_pCBlockFIFOLostPacket); }

    void arrive(uint16_t from, uint16_t to) {
        for (auto no = from;; ++no) {
            EXPECT_TRUE(noteAvPacket(state, no, true));
            state.m_cRecvNew += 1;
            if (no == to) break;
        }
        state.m_cRecvPacket = 1;
    }

    /// The acknowledgement built at `now`, or none.
    bool build(uint32_t now, Datagram& out) {
        const size_t size = buildAcknowledgement(state, numbers, respondTimeMs, now, buffer);
        if (size == 0) return false;
        EXPECT_TRUE(readDatagram(pelx::Bytes(buffer.data(), size), out));
        EXPECT_EQ(out.form, DatagramForm::acknowledgement);
        return true;
    }

    static std::vector<uint16_t> losses(const Datagram& ack) {
        std::vector<uint16_t> numbers;
        for (size_t i = 0; i < ack.ack.nLostCount; ++i)
            numbers.push_back(static_cast<uint16_t>(ack.ack.nPacketNo + ack.lostAt(i)));
        return numbers;
    }

    AckReceiverState state;
    AVSendNumbers numbers;
    uint16_t respondTimeMs = 60;
    std::array<uint8_t, kNewPacketBodyBytes + sizeof(AVNewPacketHead)> buffer{};
};

TEST_F(AckReceiver, NothingIsAcknowledgedBeforeTheFirstDatagram) {
    Datagram ack;
    state.m_cForceSendAck = 1;
    state.m_cCleanRemoteBuffer = 1;
    EXPECT_FALSE(build(5000, ack));
    state.m_cRecvPacket = 1;
    ASSERT_TRUE(build(5000, ack));
    EXPECT_EQ(ack.ack.nCleanBuffer, 1);
    EXPECT_EQ(ack.ack.nSendTime, 5000);
}

TEST_F(AckReceiver, CumulativeNumberAndLossesAcrossTheWrap) {
    state.m_clientRecvPacketNo = 65520;
    state.m_clientLastAckRecvPacketNo = 65520;
    arrive(65521, 65530);
    arrive(4, 4);  // 65531 to 3 are missing
    Datagram ack;
    ASSERT_TRUE(build(1000, ack));
    // No loss was listed before, so the cumulative number is what was newest at the previous one.
    EXPECT_EQ(ack.ack.nPacketNo, 65520);
    EXPECT_EQ(ack.ack.nPacketEndNo, 4);
    EXPECT_EQ(losses(ack), (std::vector<uint16_t>{65531, 65532, 65533, 65534, 65535, 0, 1, 2, 3}));
    EXPECT_EQ(ack.head.payLoadType, PACKET_AVFRAME_ACK);
    EXPECT_EQ(state.m_clientLostPacketNo, 65531);

    // The gap starts to fill and a frame up to 65531 is made ready.
    arrive(65531, 65531);
    state.m_clientAVAckPacketNo = 65531;
    EXPECT_FALSE(build(1099, ack)) << "due only after the delay";
    ASSERT_TRUE(build(1100, ack));
    EXPECT_EQ(ack.ack.nPacketNo, 65531);
    EXPECT_EQ(losses(ack), (std::vector<uint16_t>{65532, 65533, 65534, 65535, 0, 1, 2, 3}));

    arrive(65532, 3);
    state.m_clientAVAckPacketNo = 4;
    ASSERT_TRUE(build(1200, ack));
    EXPECT_EQ(ack.ack.nPacketNo, 4);
    EXPECT_EQ(ack.ack.nLostCount, 0);
    EXPECT_EQ(ack.ack.nPacketEndNo, 4);
    EXPECT_EQ(state.m_clientLostPacketNo, -1);

    // Without losses the cumulative number lags one acknowledgement behind.
    arrive(5, 9);
    ASSERT_TRUE(build(1300, ack));
    EXPECT_EQ(ack.ack.nPacketNo, 4);
    EXPECT_EQ(ack.ack.nPacketEndNo, 9);
    EXPECT_FALSE(build(1400, ack)) << "nothing new: the next check repeats it";
    ASSERT_TRUE(build(1401, ack));
    EXPECT_EQ(ack.ack.nPacketNo, 9);
}

TEST_F(AckReceiver, ALongListIsCutAndTheEndStopsAtItsLastLoss) {
    state.m_clientRecvPacketNo = 0;
    for (uint16_t no = 2; no <= 2000; no += 2) arrive(no, no);  // every odd number is missing
    Datagram ack;
    ASSERT_TRUE(build(1000, ack));
    ASSERT_EQ(ack.ack.nLostCount, kMaxLostEntries);
    EXPECT_EQ(ack.lost.size() + sizeof(AVFrameACK) + sizeof(AVNewPacketHead), 8U + 14 + 2 * 632);
    EXPECT_EQ(losses(ack).back(), 1263);
    EXPECT_EQ(ack.ack.nPacketEndNo, 1263) << "nothing is said of numbers after the last one listed";
    EXPECT_EQ(qova_packet_FifoCount(state.m_pCBlockFIFOLostPacket), 1000U) << "every loss is still held";

    // The next one lists the same losses, in the same order.
    state.m_cForceSendAck = 1;
    Datagram again;
    ASSERT_TRUE(build(1001, again));
    EXPECT_EQ(losses(again), losses(ack));
    EXPECT_EQ(again.ack.nSerialNo, ack.ack.nSerialNo + 1);
    EXPECT_NE(again.head.nSerialNo, ack.head.nSerialNo);
}

TEST_F(AckReceiver, APeerThatSkipsNumbersCannotMakeUsHoldMoreThanTheBound) {
    state.m_clientRecvPacketNo = 0;
    state.m_cRecvPacket = 1;
    // Jumps of nearly half the number space, round and round the wrap.
    uint16_t no = 0;
    for (int jump = 0; jump < 8; ++jump) {
        no = static_cast<uint16_t>(no + 32000);
        noteAvPacket(state, no, true);
        EXPECT_LE(qova_packet_FifoCount(state.m_pCBlockFIFOLostPacket), kMaxHeldLosses);
    }
    Datagram ack;
    ASSERT_TRUE(build(1000, ack));
    EXPECT_EQ(ack.ack.nLostCount, kMaxLostEntries);
    EXPECT_EQ(ack.ack.nPacketEndNo, losses(ack).back());
}

TEST_F(AckReceiver, AGapBeyondTheBoundIsHeldAsRoomFreesAndNeverAcknowledgedUnseen) {
    state.m_clientRecvPacketNo = 0;
    state.m_clientLastAckRecvPacketNo = 0;
    state.m_cRecvPacket = 1;
    // 1 to 4999 lost at once: the packet after the gap is refused, and what is seen stops at the last
    // loss held.
    EXPECT_FALSE(noteAvPacket(state, 5000, true));
    EXPECT_EQ(state.m_clientRecvPacketNo, kMaxHeldLosses);
    EXPECT_EQ(qova_packet_FifoCount(state.m_pCBlockFIFOLostPacket), kMaxHeldLosses);
    EXPECT_FALSE(noteAvPacket(state, 5001, true)) << "nor is any later one while the list is full";

    // The sender sends the listed ones again.
    arrive(1, 4000);
    Datagram ack;
    ASSERT_TRUE(build(1000, ack));
    EXPECT_EQ(ack.ack.nPacketNo, 0);
    EXPECT_EQ(ack.ack.nPacketEndNo, kMaxHeldLosses);
    EXPECT_EQ(ack.ack.nLostCount, 96);
    arrive(4001, 4096);
    for (uint32_t now = 1100; now <= 1300; now += 100) {
        state.m_cForceSendAck = 1;
        ASSERT_TRUE(build(now, ack));
        EXPECT_LE(ack.ack.nPacketNo, kMaxHeldLosses) << "4097 to 5000 never came";
        EXPECT_EQ(ack.ack.nPacketEndNo, kMaxHeldLosses);
        EXPECT_EQ(ack.ack.nLostCount, 0);
    }

    // Its timer brings 5000 again, and now the rest of the gap is held.
    EXPECT_TRUE(noteAvPacket(state, 5000, true));
    state.m_cRecvNew += 1;
    ASSERT_TRUE(build(2000, ack));
    EXPECT_EQ(ack.ack.nPacketNo, kMaxHeldLosses);
    ASSERT_EQ(ack.ack.nLostCount, kMaxLostEntries);
    EXPECT_EQ(losses(ack).front(), 4097);
    EXPECT_EQ(ack.ack.nPacketEndNo, losses(ack).back());
    EXPECT_EQ(qova_packet_FifoCount(state.m_pCBlockFIFOLostPacket), 903U);
}

TEST_F(AckReceiver, WithoutLossesListedNumbersAreNotRecorded) {
    state.m_clientRecvPacketNo = 10;
    EXPECT_TRUE(noteAvPacket(state, 20, false));
    EXPECT_EQ(state.m_clientRecvPacketNo, 20);
    EXPECT_EQ(qova_packet_FifoCount(state.m_pCBlockFIFOLostPacket), 0U);
}

TEST_F(AckReceiver, WithNothingNewTheSameAcknowledgementIsRepeatedAfterHalfARespondTime) {
    respondTimeMs = 400;
    arrive(0, 5);
    Datagram first;
    ASSERT_TRUE(build(1000, first));
    Datagram ack;
    EXPECT_FALSE(build(1150, ack)) << "due, but nothing changed and a half respond time has not passed";
    EXPECT_EQ(state.m_cForceSendAck.load(), 0);
    EXPECT_FALSE(build(1200, ack)) << "this check only asks the next one to repeat";
    EXPECT_EQ(state.m_cForceSendAck.load(), 1);
    ASSERT_TRUE(build(1201, ack));
    EXPECT_EQ(ack.ack.nPacketNo, 5);
    EXPECT_EQ(ack.ack.nPacketEndNo, 5);
    EXPECT_EQ(ack.ack.nSerialNo, first.ack.nSerialNo + 1);
    EXPECT_EQ(state.m_cForceSendAck.load(), 0);
}

TEST_F(AckReceiver, TheSendThreadBuildsWhileTheReadThreadRecords) {
    state.m_clientRecvPacketNo = 0;
    state.m_cRecvPacket = 1;
    constexpr uint16_t kLast = 30000;
    std::atomic<bool> done{false};
    std::thread reader([&] {
        // Every third number comes late, once the rest of its stretch of 300 is in.
        for (uint16_t base = 0; base < kLast; base = static_cast<uint16_t>(base + 300)) {
            for (uint16_t no = 1; no <= 300; ++no)
                if (no % 3 != 0) noteAvPacket(state, static_cast<uint16_t>(base + no), true);
            for (uint16_t no = 3; no <= 300; no += 3)
                noteAvPacket(state, static_cast<uint16_t>(base + no), true);
            state.m_clientAVAckPacketNo = static_cast<uint16_t>(base + 300);
            state.m_cRecvNew += 1;
        }
        done = true;
    });
    uint32_t now = 0;
    Datagram ack;
    while (!done.load()) {
        now += kAckDelayMs;
        if (build(now, ack)) {
            EXPECT_LE(ack.ack.nLostCount, 100U) << "at most one stretch is missing at a time";
        }
    }
    reader.join();
    state.m_cForceSendAck = 1;
    ASSERT_TRUE(build(now + kAckDelayMs, ack));
    EXPECT_EQ(ack.ack.nLostCount, 0);
    EXPECT_EQ(ack.ack.nPacketEndNo, kLast);
    EXPECT_EQ(qova_packet_FifoCount(state.m_pCBlockFIFOLostPacket), 0U);
}

}  // namespace
