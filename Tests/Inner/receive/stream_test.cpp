// A stream of audio and video through loss, reordering and duplication, past the 16-bit wrap of packet
// numbers, with the losses sent again from what the acknowledgements list: every frame arrives once, in
// order and byte for byte. And the same without resend, where what cannot be had is given up.
#include <deque>
#include <map>
#include <random>

#include "Support/log_capture.h"
#include "packet/ack_builder.h"
#include "receive_fixture.h"

namespace test::av {

namespace {

constexpr uint32_t kLeastPackets = 70000;
constexpr uint32_t kReorderWindow = 8;
constexpr uint32_t kAckEveryDeliveries = 16;
constexpr uint32_t kReceiveEveryDeliveries = 24;
constexpr uint32_t kTickMs = 7;

struct SentFrame {
    uint8_t kind;  ///< 0 video, 1 audio
    std::vector<uint8_t> data;
    std::vector<uint8_t> info;
};

class Stream : public ReceiveTest {
protected:
    std::mt19937 random{20240601};
    std::deque<Datagram> window;            ///< in flight, delivered in any order
    std::map<uint16_t, Datagram> unacked;   ///< what the sender would resend, by packet number
    std::map<uint16_t, uint32_t> resentAt;  ///< the acknowledgement that last had it resent
    uint32_t acks = 0;
    std::vector<SentFrame> sent[2];  ///< by kind, in order
    size_t taken[2] = {0, 0};
    uint32_t now = 1;
    uint32_t deliveries = 0;
    uint32_t packetsSent = 0;
    uint32_t losses = 0;
    uint32_t duplicates = 0;
    bool lossy = true;

    void send(const Datagram& datagram, uint16_t packetNo) {
        unacked[packetNo] = datagram;
        ++packetsSent;
        window.push_back(datagram);
        while (window.size() >= kReorderWindow) deliverOne();
    }

    void deliverOne() {
        std::uniform_int_distribution<size_t> pick(0, window.size() - 1);
        const size_t at = pick(random);
        const Datagram datagram = window[at];
        window.erase(window.begin() + static_cast<std::ptrdiff_t>(at));
        const uint32_t roll = random() % 100;
        if (lossy && roll < 5) {
            ++losses;
        } else {
            feed(datagram);
            if (lossy && roll < 8) {
                feed(datagram);
                ++duplicates;
            }
        }
        ++deliveries;
        if (deliveries % kAckEveryDeliveries == 0) acknowledge();
        if (deliveries % kReceiveEveryDeliveries == 0) takeFrames();
    }

    /// What the sender thread does in resend mode: acknowledge, and the sender resends what is listed.
    void acknowledge() {
        now += kTickMs * kAckEveryDeliveries;
        uint8_t out[sizeof(AVNewPacketHead) + pelx::av::kNewPacketBodyBytes];
        const size_t size =
            pelx::av::buildAcknowledgement(info(), static_cast<pelx::av::AvSendState&>(info()), 40, now, out);
        if (size == 0) return;
        ++acks;
        pelx::av::Datagram ack;
        ASSERT_TRUE(pelx::av::readDatagram(std::span(out, size), ack));
        ASSERT_EQ(ack.form, pelx::av::DatagramForm::acknowledgement);
        // Everything up to the cumulative number arrived: the sender lets it go.
        for (auto it = unacked.begin(); it != unacked.end();) {
            const bool acked =
                comparePacketNo(it->first, static_cast<uint16_t>(ack.ack.nPacketNo + 1)) < 0 &&
                comparePacketNo(it->first, static_cast<uint16_t>(ack.ack.nPacketNo - 30000)) > 0;
            if (acked) resentAt.erase(it->first);
            it = acked ? unacked.erase(it) : std::next(it);
        }
        for (size_t i = 0; i < ack.ack.nLostCount; ++i) {
            const auto number = static_cast<uint16_t>(ack.ack.nPacketNo + ack.lostAt(i));
            const auto it = unacked.find(number);
            ASSERT_NE(it, unacked.end()) << "listed as lost but never sent: " << number;
            // A resend is given a few acknowledgements' time to arrive before it is sent again.
            const auto last = resentAt.find(number);
            if (last != resentAt.end() && acks - last->second < 4) continue;
            resentAt[number] = acks;
            window.push_back(asResend(it->second));
        }
    }

    void takeFrames() {
        for (int32_t kind = 0; kind < 2; ++kind) {
            for (;;) {
                const Received got = receive(kind);
                if (got.result == AV_ER_DATA_NOREADY) break;
                ASSERT_GE(got.result, 0);
                ASSERT_LT(taken[kind], sent[kind].size());
                const SentFrame& expected = sent[kind][taken[kind]];
                ASSERT_EQ(got.kind, kind);
                ASSERT_EQ(got.index, taken[kind]);
                ASSERT_EQ(got.data, expected.data) << "kind " << kind << " frame " << taken[kind];
                ASSERT_EQ(got.info, expected.info);
                ++taken[kind];
            }
        }
    }

    void sendFrame(uint8_t type, size_t size) {
        const uint8_t kind = type == PACKET_AUDIO ? 1 : 0;
        const uint32_t frmNo = writer.nextFrmNo;
        SentFrame frame{kind, frameBytes(frmNo, kind, size), frameBytes(~frmNo, kind, 16)};
        uint16_t packetNo = writer.nextPacketNo;
        for (const Datagram& datagram : writer.frame(type, frame.data, frame.info))
            send(datagram, packetNo++);
        sent[kind].push_back(std::move(frame));
    }

    void run() {
        std::uniform_int_distribution<size_t> videoSize(1, 5000);
        std::uniform_int_distribution<size_t> audioSize(1, 600);
        for (uint32_t step = 0; packetsSent < kLeastPackets; ++step) {
            sendFrame(step % 30 == 0 ? PACKET_VIDEO_I : PACKET_VIDEO_P, videoSize(random));
            sendFrame(PACKET_AUDIO, audioSize(random));
        }
        // The end of the stream: nothing is lost any more, and what was lost before is resent.
        lossy = false;
        while (!window.empty()) deliverOne();
        for (int round = 0; round < 50 && (taken[0] < sent[0].size() || taken[1] < sent[1].size()); ++round) {
            info().m_cForceSendAck = 1;
            acknowledge();
            while (!window.empty()) deliverOne();
            takeFrames();
        }
    }
};

TEST_F(Stream, EveryFrameArrivesOnceInOrderThroughLossReorderingAndDuplication) {
    accept(true);
    run();
    EXPECT_GT(packetsSent, kLeastPackets);
    EXPECT_GT(losses, 1000U);
    EXPECT_GT(duplicates, 500U);
    EXPECT_EQ(taken[0], sent[0].size());
    EXPECT_EQ(taken[1], sent[1].size());
    EXPECT_EQ(qova_packet_FifoCount(info().m_pCBlockFIFOLostPacket), 0U);
    EXPECT_EQ(qova_packet_FifoCount(info().m_pCBlockFIFOAVFrame), 0U);
}

TEST_F(Stream, WithoutResendAnIncompleteVideoFrameAndALostFrameAreGivenUpInTheirTurn) {
    accept(false);
    std::vector<std::vector<Datagram>> frames;
    std::vector<std::vector<uint8_t>> data;
    for (uint32_t i = 0; i < 6; ++i) {
        data.push_back(frameBytes(i, 0, 2500));  // three packets each
        frames.push_back(writer.frame(PACKET_VIDEO_P, data.back(), frameBytes(i, 1, 8)));
    }
    feedAll(frames[0]);
    feed(frames[1][0]);  // frame 1 loses its second and last packets
    feedAll(frames[2]);
    // Frame 1 may still complete while nothing later than the frame after it has begun.
    EXPECT_EQ(receive(0).result, 2500);
    EXPECT_EQ(receive(0).result, AV_ER_DATA_NOREADY);
    feedAll(frames[3]);
    const Received incomplete = receive(0);
    EXPECT_EQ(incomplete.result, AV_ER_INCOMPLETE_FRAME);
    EXPECT_EQ(incomplete.data, std::vector<uint8_t>(data[1].begin(), data[1].begin() + 1024));
    EXPECT_EQ(incomplete.index, 1U);
    EXPECT_EQ(receive(0).result, 2500);
    // Frame 4 is lost whole: its turn passes as a lost frame in the audio queue.
    feedAll(frames[5]);
    feed(writer.frame(PACKET_VIDEO_P, data[0], {})[0]);  // frame 6 has begun
    EXPECT_EQ(receive(0).result, 2500);                  // frame 3
    EXPECT_EQ(receive(1).result, AV_ER_LOSED_THIS_FRAME);
    const Received fifth = receive(0);
    EXPECT_EQ(fifth.result, 2500);
    EXPECT_EQ(fifth.data, data[5]);
}

TEST_F(Stream, WithoutResendTheMarksOfLostFramesThatNobodyReadsAreBounded) {
    accept(false);
    const std::vector<uint8_t> data = frameBytes(0, 0, 100);
    // Every third frame arrives, and the application reads video alone.
    for (int i = 0; i < 3000; ++i) {
        writer.nextFrmNo += 2;
        feedAll(writer.frame(PACKET_VIDEO_P, data, {}));
        receive(0);
    }
    EXPECT_GT(info().m_recvAVFrmNo, 8000U);
    EXPECT_LE(qova_packet_FifoGetFrmCount(info().m_pCBlockFIFORecvAFrame), 1024U);
    EXPECT_EQ(receive(1).result, AV_ER_LOSED_THIS_FRAME);
}

TEST_F(Stream, EachFrameTakenIsLoggedWithTheWayItWasPicked) {
    accept(true);
    AV_Set_Log_Attr({nullptr, LEVEL_VERBOSE, 0, 0});
    const LogCapture log;
    // Frame n of the stream is taken by case n, so that the frame in joint order is always the next one.
    const struct {
        int32_t inOrder;
        int32_t type;
        uint8_t packetType;
        const char* line;
    } cases[] = {
        {0, 0, PACKET_VIDEO_I, "avGetFrameData get v frm[0] 0x"},
        {0, 1, PACKET_AUDIO, "avGetFrameData get a frm[1] 0x"},
        {1, 0, PACKET_VIDEO_P, "avGetFrameData get sync v frm[2] 0x"},
        {1, 1, PACKET_AUDIO, "avGetFrameData get sync a frm[3] 0x"},
        {0, 2, PACKET_VIDEO_P, "[t] avGetFrameData get SYNC_FRAME v frm[4] 0x"},
        {0, 2, PACKET_AUDIO, "avGetFrameData get SYNC_FRAME a frm[5] 0x"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.line);
        info().enable_sync_recv_data = c.inOrder;
        feedAll(writer.frame(c.packetType, frameBytes(0, 0, 100), {}));
        EXPECT_EQ(receive(c.type).result, 100);
        EXPECT_EQ(log.count(c.line), 1);
    }
    EXPECT_EQ(receive(2).result, AV_ER_DATA_NOREADY);
    EXPECT_EQ(log.count("avGetFrameData get"), static_cast<int>(std::size(cases))) << "a pick of none";
}

TEST_F(Stream, AFrameLargerThanTheCallersBufferWaitsForALargerOne) {
    accept(true);
    const std::vector<uint8_t> data = frameBytes(0, 0, 3000);
    const std::vector<uint8_t> frameInfo = frameBytes(0, 1, 16);
    feedAll(writer.frame(PACKET_VIDEO_I, data, frameInfo));
    const LogCapture log;
    const Received small = receive(0, 2000);
    EXPECT_EQ(small.result, AV_ER_BUFPARA_MAXSIZE_INSUFF);
    EXPECT_EQ(small.frameSize, 3000) << "the room that it needs";
    EXPECT_TRUE(log.contains(
        "bufIndex(1024) + temp->i_buffer(1024) < inBufSize(2000), AV_ER_BUFPARA_MAXSIZE_INSUFF"));
    EXPECT_EQ(receive(0, 2999).result, AV_ER_BUFPARA_MAXSIZE_INSUFF);
    EXPECT_TRUE(log.contains("AV_ER_BUFPARA_MAXSIZE_INSUFF frm[0][0]"));
    EXPECT_TRUE(log.contains(
        "bufIndex(2048) + temp->i_buffer-temp->frmInfoSize(952) < inBufSize(2999) && temp->frmInfoSize(16) < "
        "inFrmInfoBufSize(64)"));
    EXPECT_EQ(receive(0, 3000, 15).result, AV_ER_BUFPARA_MAXSIZE_INSUFF);
    const Received got = receive(0, 3000, 16);
    EXPECT_EQ(got.result, 3000);
    EXPECT_EQ(got.data, data);
    EXPECT_EQ(got.info, frameInfo);
    EXPECT_EQ(got.index, 0U);
}

TEST_F(Stream, WithResendAPacketPastAGapThatTheLossListCannotHoldIsNotTaken) {
    accept(true);
    writer.nextPacketNo = 5000;  // 0 to 4999 missing
    feedAll(writer.frame(PACKET_VIDEO_I, frameBytes(0, 0, 100), {}));
    EXPECT_EQ(qova_packet_FifoCount(info().m_pCBlockFIFOAVFrame), 0U);
    EXPECT_EQ(info().m_clientRecvPacketNo, 4095) << "seen up to the last loss held";
    EXPECT_EQ(receive(0).result, AV_ER_DATA_NOREADY);
}

TEST_F(Stream, AFullReceiveBufferRefusesNewPacketsButTakesThoseThatFillAGap) {
    accept(true);
    conn->avUserConfig.m_maxClientBufSize = 4096;
    const auto first = writer.frame(PACKET_VIDEO_P, frameBytes(0, 0, 4096), {});
    const auto second = writer.frame(PACKET_VIDEO_P, frameBytes(1, 0, 1024), {});
    feed(first[0]);
    feed(first[2]);
    feed(first[3]);
    feed(second[0]);  // 3 KB held: still room
    EXPECT_EQ(qova_packet_FifoCount(info().m_pCBlockFIFOAVFrame), 4U);
    const auto third = writer.frame(PACKET_VIDEO_P, frameBytes(2, 0, 1024), {});
    feed(third[0]);  // new, and the buffer is full
    EXPECT_EQ(qova_packet_FifoCount(info().m_pCBlockFIFOAVFrame), 4U);
    EXPECT_EQ(info().m_cRecvDrop, 1U);
    feed(asResend(first[1]));  // the gap is filled all the same
    EXPECT_EQ(receive(0).result, 4096);
    EXPECT_EQ(receive(0).result, 1024);
}

}  // namespace

}  // namespace test::av
