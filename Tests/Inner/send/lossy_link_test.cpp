// The sender against a receiver over a link that loses, delays, reorders and repeats datagrams both
// ways, for more than 70,000 packets (past the 16-bit wrap of packet numbers). The receiver is the
// acknowledgement builder that a real one uses, with the frames put together by the test. Every frame
// must arrive whole, and no packet may be sent again once an acknowledgement that reached the sender
// said it had arrived.
#include <gtest/gtest.h>

#include <algorithm>
#include <deque>
#include <map>
#include <random>

#include "congestion/link_estimates.h"
#include "packet/ack_builder.h"
#include "send/send_queues.h"
#include "send_connection.h"

namespace {

using namespace pelx::av;
using test::SendConnection;

// Frames average about 12,000 bytes, so 6000 of them make some 72 MB. With far fewer the run would
// stay under the 65,536 packets that the wrap needs.
constexpr uint32_t kFrames = 6000;
constexpr uint32_t kQuotaPerCall = 96 * 1024;
constexpr uint32_t kLossPerMille = 50;
constexpr uint32_t kRepeatPerMille = 10;
// Added to the base delay, this gives 20 to 49 ms. Send calls are 10 ms apart, so later datagrams
// can overtake earlier ones.
constexpr uint32_t kMaxDelayMs = 30;
constexpr uint32_t kBaseDelayMs = 20;
constexpr uint16_t kReceiverRespondMs = 40;

struct InFlight {
    uint32_t at;  ///< tick of arrival
    std::vector<uint8_t> bytes;
};

/// One direction of the link.
class Link {
public:
    // A fixed seed gives the same losses and delays for the same sequence of datagrams.
    explicit Link(uint32_t seed) : random_(seed) {}

    void put(uint32_t now, const std::vector<uint8_t>& bytes) {
        if (random_() % 1000 < kLossPerMille) return;
        const int copies = random_() % 1000 < kRepeatPerMille ? 2 : 1;
        // Each copy draws its own delay, so a repeat can arrive well after the first copy, with
        // other datagrams between them.
        for (int i = 0; i < copies; ++i)
            queue_.push_back({now + kBaseDelayMs + static_cast<uint32_t>(random_() % kMaxDelayMs), bytes});
    }

    /// What has arrived by `now`, in the order of arrival.
    std::vector<std::vector<uint8_t>> arrived(uint32_t now) {
        // The signed difference keeps the order right when the tick count wraps: 0xFFFFFFF0
        // against 0x10 gives -32, so the first is earlier. The stable sort leaves datagrams of the
        // same tick in the order they were put in.
        std::stable_sort(queue_.begin(), queue_.end(), [](const InFlight& a, const InFlight& b) {
            return static_cast<int32_t>(a.at - b.at) < 0;
        });
        std::vector<std::vector<uint8_t>> out;
        // The queue is sorted, so the first datagram still under way ends the search.
        while (!queue_.empty() && static_cast<int32_t>(now - queue_.front().at) >= 0) {
            out.push_back(std::move(queue_.front().bytes));
            queue_.pop_front();
        }
        return out;
    }

private:
    std::mt19937 random_;
    std::deque<InFlight> queue_;
};

std::vector<uint8_t> frameBytes(uint32_t index, uint32_t size) {
    std::vector<uint8_t> bytes(size);
    // The index tells frames apart and the position tells bytes apart. As i * 13 repeats every 256
    // bytes in a uint8_t, i >> 8 is added so that blocks in the wrong order show up.
    for (uint32_t i = 0; i < size; ++i) bytes[i] = static_cast<uint8_t>(index * 7 + i * 13 + (i >> 8));
    return bytes;
}

uint32_t frameSize(uint32_t index) {
    // Spreads the sizes over 1 to 24000 without a random source, so the check at the end can work
    // them out again. Frame 0 has 1 byte and frame 1 has 11762; the added 1 rules out an empty
    // frame.
    return 1 + (index * 2654435761U) % 24000;
}

/// The receiver: frames put together by number and position, and what it acknowledges.
struct Receiver {
    AckReceiverState state;
    AVSendNumbers numbers;
    // Frame number, then position, then bytes. The inner map is ordered, so walking it joins the
    // pieces in the right order however they arrived.
    std::map<uint32_t, std::map<uint16_t, std::vector<uint8_t>>> frames;
    std::map<uint32_t, uint16_t> lastPacketOf;
    std::map<uint32_t, uint16_t> countOf;
    uint32_t nextFrame = 0;  ///< frames before it are complete
    uint32_t packets = 0;
    std::vector<std::vector<uint8_t>> completed;

    Receiver() {
        state.m_pCBlockFIFOLostPacket = qova_packet_FifoNew(PACKET_LIST_TREE);
        // The number before 0, so that packet 0 counts as the next one in order.
        state.m_clientRecvPacketNo = 0xFFFF;
    }
    ~Receiver() { qova_packet_FifoRelease(state.m_pCBlockFIFOLostPacket); }

    void take(const Datagram& d) {
        state.m_cRecvPacket = 1;
        auto& frame = frames[d.frame.nFrmNo];
        const bool last = (d.frame.nFlags & kLastPacket) != 0;
        // The last packet's place is taken from the count and not from its sequence number: with a
        // count of 5 it is position 4.
        const uint16_t pos = last ? static_cast<uint16_t>(d.frame.nSequenceCount - 1) : d.frame.nSequenceNo;
        // A packet of a finished frame, or one whose position is filled, is a repeat. It is still
        // noted for the acknowledgement, but its bytes are not taken again.
        if (d.frame.nFrmNo < nextFrame || frame.count(pos) != 0) {
            noteAvPacket(state, d.frame.nPacketNo, true);
            return;
        }
        ++packets;
        frame[pos].assign(d.payload.begin(), d.payload.end());
        countOf[d.frame.nFrmNo] = d.frame.nSequenceCount;
        if (last) lastPacketOf[d.frame.nFrmNo] = d.frame.nPacketNo;
        noteAvPacket(state, d.frame.nPacketNo, true);
        state.m_cRecvNew += 1;
        // Frames are finished strictly in order, and one packet can finish several: if 5 and 6 are
        // whole and 4 lacks a piece, that piece completes all three. The acknowledged video
        // position then moves to the last packet of the newest finished frame.
        while (frames.count(nextFrame) != 0 && countOf.count(nextFrame) != 0 &&
               frames[nextFrame].size() == countOf[nextFrame]) {
            std::vector<uint8_t> whole;
            for (auto& [position, bytes] : frames[nextFrame])
                whole.insert(whole.end(), bytes.begin(), bytes.end());
            completed.push_back(std::move(whole));
            state.m_clientAVAckPacketNo = lastPacketOf[nextFrame];
            frames.erase(nextFrame);
            ++nextFrame;
        }
    }
};

TEST(LossyLink, EveryFrameArrivesWholeAndNothingAcknowledgedIsSentAgain) {
    SendConnection server;
    Receiver receiver;
    Link forward(11);
    Link backward(23);
    // Packet numbers the sender has been told arrived, as of the acknowledgements it took in.
    std::vector<bool> acknowledged(0x10000, false);
    uint16_t cumulative = 0xFFFF;
    uint32_t queuedFrames = 0;
    uint32_t resends = 0;
    uint32_t firstSends = 0;
    uint32_t resentAfterAcknowledged = 0;

    // The limit stops a sender that has stalled. At 10 ms a round it allows 2000 seconds of
    // virtual time, and the count of completed frames is checked after the loop.
    for (uint32_t round = 0; round < 200000 && receiver.completed.size() < kFrames; ++round) {
        // Offers frames until the sender refuses one. The index has not moved then, so the next
        // round builds the same frame and offers it again.
        while (queuedFrames < kFrames) {
            const std::vector<uint8_t> data = frameBytes(queuedFrames, frameSize(queuedFrames));
            // Byte 2 is the flags byte, set on every thirtieth frame. As 30 is a multiple of 3,
            // each flagged frame is also one that carries its information.
            const uint8_t info[16] = {0, 0, static_cast<uint8_t>(queuedFrames % 30 == 0 ? 1 : 0)};
            const bool withInfo = queuedFrames % 3 == 0;
            if (avNewSendFrameData(server.conn(), reinterpret_cast<const char*>(data.data()),
                                   static_cast<int32_t>(data.size()), withInfo ? info : nullptr,
                                   withInfo ? 16 : 0, PACKET_VIDEO_P) != 0)
                break;
            ++queuedFrames;
        }
        server.sendCall(kQuotaPerCall);
        // Read after the send call, which moves the virtual clock on by 10 ms.
        const uint32_t now = qova_platform_GetTickCount();
        for (const test::Sent& sent : server.take()) {
            ASSERT_TRUE(sent.valid);
            const Datagram& d = sent.datagram;
            if (d.form == DatagramForm::framePacket && isDataType(d.head.payLoadType)) {
                const uint16_t no = d.frame.nPacketNo;
                if (isResendType(d.frame.nPacketType)) {
                    ++resends;
                    resentAfterAcknowledged += acknowledged[no] ? 1 : 0;
                } else {
                    ++firstSends;
                    // After the wrap a number is used for a new packet, so the mark left by the
                    // one 65,536 earlier must go, or a proper resend would count as an error.
                    acknowledged[no] = false;
                }
            }
            forward.put(now, sent.bytes);
        }

        for (const std::vector<uint8_t>& bytes : forward.arrived(now)) {
            Datagram d;
            ASSERT_TRUE(readDatagram(bytes, d));
            if (d.form == DatagramForm::framePacket) receiver.take(d);
            if (d.hasStatistic) {
                std::array<uint8_t, 64> answer{};
                StatisticCounts counts;
                const AVStatisticACK record = answerStatistic(counts, d.head.nSerialNo, d.statistic);
                std::memcpy(answer.data(), &record, sizeof(record));
                // One zero byte is added to the record. That length is how the sender's side below
                // tells a statistic's answer from an acknowledgement, so no acknowledgement may
                // have it.
                backward.put(now, std::vector<uint8_t>(answer.begin(), answer.begin() + sizeof(record) + 1));
            }
        }
        std::array<uint8_t, 2048> ack{};
        const size_t size =
            buildAcknowledgement(receiver.state, receiver.numbers, kReceiverRespondMs, now, ack);
        // A size of 0 means there is nothing to acknowledge in this round.
        if (size != 0) backward.put(now, std::vector<uint8_t>(ack.begin(), ack.begin() + size));

        for (const std::vector<uint8_t>& bytes : backward.arrived(now)) {
            if (bytes.size() == sizeof(AVStatisticACK) + 1) {
                AVStatisticACK record{};
                std::memcpy(&record, bytes.data(), sizeof(record));
                takeStatisticAnswer(server.send(), record, now);
                continue;
            }
            Datagram d;
            ASSERT_TRUE(readDatagram(bytes, d));
            // Taken in 16 bits so that it holds across the wrap: from 0xFFFE to 0x0003 is 5.
            const uint16_t stretch = static_cast<uint16_t>(d.ack.nPacketEndNo - d.ack.nPacketNo);
            // Acknowledgements can arrive out of order, and an older one must not move the mark
            // back. From the initial 0xFFFF, an acknowledgement of 2 marks 0, 1 and 2.
            if (comparePacketNo(d.ack.nPacketNo, cumulative) > 0) {
                for (uint16_t no = static_cast<uint16_t>(cumulative + 1); no != d.ack.nPacketNo; ++no)
                    acknowledged[no] = true;
                acknowledged[d.ack.nPacketNo] = true;
                cumulative = d.ack.nPacketNo;
            }
            std::vector<uint16_t> lost(d.ack.nLostCount);
            for (size_t i = 0; i < lost.size(); ++i) lost[i] = d.lostAt(i);
            // Lost packets are given as offsets from the cumulative number. With 100 acknowledged,
            // 105 the newest and offsets 2 and 4 lost, this marks 101, 103 and 105. The test for 0
            // ends the loop if the offset itself wraps.
            for (uint16_t offset = 1; offset <= stretch && offset != 0; ++offset)
                if (std::find(lost.begin(), lost.end(), offset) == lost.end())
                    acknowledged[static_cast<uint16_t>(d.ack.nPacketNo + offset)] = true;
            // The sender takes in the same acknowledgement before its next send call, so from then
            // on a resend of a marked packet is its mistake.
            server.acknowledge(d.ack.nPacketNo, d.ack.nPacketEndNo, lost, d.ack.nIOPacketNo);
        }
    }

    ASSERT_EQ(receiver.completed.size(), kFrames);
    for (uint32_t f = 0; f < kFrames; ++f) {
        std::vector<uint8_t> expected = frameBytes(f, frameSize(f));
        if (f % 3 == 0) {
            const uint8_t info[16] = {0, 0, static_cast<uint8_t>(f % 30 == 0 ? 1 : 0)};
            // The information travels behind the frame's data, so the receiver's joined bytes end
            // with it.
            expected.insert(expected.end(), info, info + 16);
        }
        ASSERT_EQ(receiver.completed[f], expected) << "frame " << f;
    }
    // Makes sure that the run did pass the wrap, without which the other checks would prove less.
    EXPECT_GT(firstSends, 70000U);
    // The bound is half the expected loss, which leaves room for chance: 70,001 first sends call
    // for more than 1750 resends. It shows that the link really lost packets and the sender
    // repaired it.
    EXPECT_GT(resends, firstSends / 40) << "the link lost about one in twenty";
    EXPECT_EQ(resentAfterAcknowledged, 0U);
}

}  // namespace
