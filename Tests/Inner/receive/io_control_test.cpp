// IO-control messages on the receiving side: one packet and many, out of order, in order of their frames,
// with the sender's giving up of one, and the acknowledgement that tells the sender what arrived.
#include <cstring>

#include "receive_fixture.h"

namespace test::av {

namespace {

constexpr uint32_t kUserType = 0x1234;

// Adds to the fixture the application's side of IO control, which is reading a message, and a look
// at the newest acknowledgement sent back.
class IoControl : public ReceiveTest {
protected:
    struct Message {
        int32_t result;
        uint32_t type;
        std::vector<uint8_t> bytes;
    };

    // With no timeout the call returns at once, and the default room holds the largest message
    // used here. On an error the result is negative and bytes is left empty, so a stale buffer
    // cannot pass for a message.
    Message take(int32_t room = 200000, uint32_t timeoutMs = 0) {
        Message m{0, 0, std::vector<uint8_t>(static_cast<size_t>(room))};
        m.result =
            avRecvIOCtrl_new(conn.get(), &m.type, reinterpret_cast<char*>(m.bytes.data()), room, timeoutMs);
        m.bytes.resize(m.result > 0 ? static_cast<size_t>(m.result) : 0);
        return m;
    }

    // 0xFFFF stands for no acknowledgement so far, because 0 is the number of a writer's first IO
    // packet.
    uint16_t lastIoAcknowledged() {
        const auto acks = acknowledgements();
        return acks.empty() ? 0xFFFF : acks.back().ack.nIOPacketNo;
    }
};

TEST_F(IoControl, AMessageOfOnePacketIsDeliveredAndAcknowledged) {
    accept(false);
    const std::vector<uint8_t> message = frameBytes(1, 2, 300);
    feedAll(writer.io(OPCODE_AV_IOCTRL_USER, kUserType, message));
    EXPECT_EQ(lastIoAcknowledged(), 0);
    const Message got = take();
    // The packet carries 304 bytes, the type in front of the message; the type is returned apart
    // and does not count in the result.
    EXPECT_EQ(got.result, 300);
    EXPECT_EQ(got.type, kUserType);
    EXPECT_EQ(got.bytes, message);
    EXPECT_EQ(take().result, AV_ER_DATA_NOREADY);
}

TEST_F(IoControl, AMessageOfManyPacketsCompletesWhenItsLastPacketArrivesInAnyOrder) {
    accept(false);
    const std::vector<uint8_t> message = frameBytes(2, 2, 2500);  // three packets
    const auto packets = writer.io(OPCODE_AV_IOCTRL_USER, kUserType, message);
    ASSERT_EQ(packets.size(), 3U);
    // The last packet comes first, so the end of the message is known before its beginning, and
    // the message still has to wait for packets 0 and 1.
    feed(packets[2]);
    feed(packets[0]);
    EXPECT_EQ(take().result, AV_ER_DATA_NOREADY);
    feed(packets[0]);  // a repeat changes nothing
    feed(packets[1]);
    // Packet 1 arrived last, yet 2 is acknowledged, as by now everything up to 2 is there.
    EXPECT_EQ(lastIoAcknowledged(), 2);
    EXPECT_EQ(take(2499).result, AV_ER_BUFPARA_MAXSIZE_INSUFF);  // kept for a larger buffer
    const Message got = take(2500);
    EXPECT_EQ(got.result, 2500);
    EXPECT_EQ(got.bytes, message);
}

// Each message here fits in one packet, so frame and packet numbers run alike, and the types, one
// apart, show the order of delivery. m_recvIOFrmNo is the number of the last frame handed on or
// skipped; a later frame waits until it follows directly.
TEST_F(IoControl, FramesAreHandedOnInOrderAndAGivenUpFrameIsSkipped) {
    accept(false);
    const auto first = writer.io(OPCODE_AV_IOCTRL_USER, kUserType, frameBytes(0, 2, 10));
    const auto second = writer.io(OPCODE_AV_IOCTRL_USER, kUserType + 1, frameBytes(1, 2, 20));
    const auto third = writer.io(OPCODE_AV_IOCTRL_USER, kUserType + 2, frameBytes(2, 2, 30));
    feedAll(third);
    feedAll(second);
    EXPECT_EQ(take().result, AV_ER_DATA_NOREADY);
    feedAll(first);  // the two behind it follow at once
    EXPECT_EQ(take().type, kUserType);
    EXPECT_EQ(take().type, kUserType + 1);
    EXPECT_EQ(take().type, kUserType + 2);
    EXPECT_EQ(lastIoAcknowledged(), 2);

    // The sender gives up frame 4 after 3 was lost: an exit for 3 skips it, one for 4 is ignored.
    const auto lost = writer.io(OPCODE_AV_IOCTRL_USER, kUserType + 3, frameBytes(3, 2, 10));
    const auto after = writer.io(OPCODE_AV_IOCTRL_USER, kUserType + 4, frameBytes(4, 2, 10));
    // Builds the sender's notice that it gives up a frame. The body starts with four bytes for the
    // type, left at zero, as in other IO messages, and the IOCtrlExit follows. The notice takes an
    // IO packet number of its own, while the frame number in its head is that of the frame given
    // up.
    const auto exitFor = [&](uint32_t frmNo, uint16_t packetNo) {
        uint8_t body[sizeof(uint32_t) + sizeof(IOCtrlExit)] = {};
        const IOCtrlExit exit{.nFrmNo = frmNo, .nPacketNo = packetNo};
        std::memcpy(body + sizeof(uint32_t), &exit, sizeof(exit));
        const AVFrameHead frame{.nPacketType = PACKET_IOCTRL,
                                .nFlags = OPCODE_AV_IOCTRL_EXIT,
                                .nPacketNo = writer.nextIoPacketNo++,
                                .nSequenceCount = 1,
                                .nPayload = sizeof(body),
                                .nFrmNo = frmNo};
        return StreamWriter::packet(PACKET_IOCTRL, frame, body, OPCODE_AV_IOCTRL_EXIT);
    };
    feedAll(after);
    // Frame 3 is the one awaited, so a notice for 4 must not move the count past it, even though
    // frame 4 has arrived.
    feed(exitFor(4, 4));
    EXPECT_EQ(info().m_recvIOFrmNo, 2U);
    feed(exitFor(3, 3));
    EXPECT_EQ(take().type, kUserType + 4) << "whole behind the skipped one, so handed on with the skip";
    EXPECT_EQ(info().m_recvIOFrmNo, 4U);
    feed(lost[0]);   // too late: skipped
    feedAll(after);  // a repeat of what was taken
    EXPECT_EQ(take().result, AV_ER_DATA_NOREADY);
}

TEST_F(IoControl, ACopyOfAMessageAlreadyTakenIsAcknowledgedAgainAtOnce) {
    accept(false);
    const auto message = writer.io(OPCODE_AV_IOCTRL_USER, kUserType, frameBytes(1, 2, 300));
    feedAll(message);
    // The acknowledgement is there as soon as the message has been fed, without a timer or a read
    // by the application.
    ASSERT_EQ(acknowledgements().size(), 1U);
    // That acknowledgement was lost, so the sender repeats the message: nothing new, but it is told again.
    feedAll(message);
    const auto acks = acknowledgements();
    ASSERT_EQ(acks.size(), 2U);
    EXPECT_EQ(acks.back().ack.nIOPacketNo, 0);
    EXPECT_EQ(take().result, 300);
    // The copy was acknowledged but not queued a second time, so one read empties the queue.
    EXPECT_EQ(take().result, AV_ER_DATA_NOREADY);
}

// The message of type 100 is fed first, so if it reached the application the first read would
// return it. With a timeout an empty queue gives AV_ER_TIMEOUT after the full wait, where a read
// without one gives AV_ER_DATA_NOREADY.
TEST_F(IoControl, InnerMessagesAreNotTheApplicationsAndAWaitEndsAtItsTime) {
    accept(false);
    feedAll(writer.io(OPCODE_AV_IOCTRL_USER, 100, frameBytes(0, 2, 8)));  // an inner type under op 112
    feedAll(writer.io(OPCODE_AV_IOCTRL_USER, kUserType, frameBytes(1, 2, 8)));
    EXPECT_EQ(take().type, kUserType);
    const auto started = std::chrono::steady_clock::now();
    EXPECT_EQ(take(100, 100).result, AV_ER_TIMEOUT);
    EXPECT_GE(std::chrono::steady_clock::now() - started, std::chrono::milliseconds(100));
}

TEST_F(IoControl, TheClientBufferSizeFromTheServerHoldsUnlessTheApplicationSetOne) {
    accept(false);
    const uint32_t kb = 400;
    feedAll(writer.io(OPCODE_AV_IOCTRL_INNER, OPCODE_AV_SET_CLIENT_MAX_BUFFER_SIZE,
                      std::span(reinterpret_cast<const uint8_t*>(&kb), sizeof(kb))));
    EXPECT_EQ(conn->avUserConfig.m_maxClientBufSize, 1024000U);
    // From here the application's own setting counts, so the second message, with another value,
    // must leave the limit as it is.
    conn->avUserConfig.bIsUsrSetupClientBufSize = 1;
    const uint32_t other = 800;
    feedAll(writer.io(OPCODE_AV_IOCTRL_INNER, OPCODE_AV_SET_CLIENT_MAX_BUFFER_SIZE,
                      std::span(reinterpret_cast<const uint8_t*>(&other), sizeof(other))));
    EXPECT_EQ(conn->avUserConfig.m_maxClientBufSize, 1024000U);
}

}  // namespace

}  // namespace test::av

namespace test::av {

namespace {

// Each message takes 100004 bytes with its type, which makes 98 packets: the first has numbers 0
// to 97, the second 98 to 195. While the first is unread the second does not fit, and its refusal
// shows in two ways: the engine's result and an acknowledgement that stays at 97.
TEST_F(IoControl, MessagesThatTheApplicationHasNotReadBoundWhatIsHeldAndNothingIsLost) {
    accept(false);
    const std::vector<uint8_t> first = frameBytes(0, 2, 100000);
    const std::vector<uint8_t> second = frameBytes(1, 2, 100000);
    feedAll(writer.io(OPCODE_AV_IOCTRL_USER, kUserType, first));
    const auto secondPackets = writer.io(OPCODE_AV_IOCTRL_USER, kUserType + 1, second);
    int32_t last = 0;
    for (const Datagram& d : secondPackets) last = feed(d);
    EXPECT_EQ(last, AV_ER_EXCEED_MAX_SIZE);
    EXPECT_EQ(lastIoAcknowledged(), 97);  // the first message's last packet: the second is not taken
    EXPECT_EQ(take().bytes, first);
    // Reading the first message made room, so the same datagrams are now taken, with their old
    // numbers.
    feedAll(secondPackets);  // the sender repeats it
    const Message got = take();
    EXPECT_EQ(got.type, kUserType + 1);
    EXPECT_EQ(got.bytes, second);
}

}  // namespace

}  // namespace test::av
