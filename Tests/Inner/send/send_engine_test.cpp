// The send call over a queue of sent packets: what it sends again, and when; what it must never send
// again; the FEC parity that lets the peer rebuild a loss by itself; and how little new data leaves
// while the window is full.
#include "send/send_engine.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <memory>
#include <utility>

#include "Support/log_capture.h"
#include "packet/checksum.h"
#include "packet/fec_decode.h"
#include "send/send_queues.h"
#include "send_connection.h"

namespace {

using namespace pelx::av;
using namespace std::chrono_literals;
using test::SendConnection;

// Each frame is cut into packets of up to 1024 payload bytes, so the tests pick sizes by the
// packet count they need: 5 * 1024 gives five packets, 2000 gives two, 100 gives one. A failed
// ASSERT_EQ here leaves this helper but not the test that called it.
void queueFrames(SendConnection& connection, int frames, int32_t size, uint8_t type = PACKET_VIDEO_P) {
    std::vector<char> data(static_cast<size_t>(size));
    for (int f = 0; f < frames; ++f) {
        // Byte i of frame f is f * 31 + i cut to a char, so frame 0 starts at 0 and frame 1 at 31,
        // and two frames queued together differ at the same offset.
        for (size_t i = 0; i < data.size(); ++i) data[i] = static_cast<char>(f * 31 + i);
        ASSERT_EQ(avNewSendFrameData(connection.conn(), data.data(), size, nullptr, 0, type), 0);
    }
}

/// The packet numbers of the frame packets among the datagrams, and whether each was a resend.
std::vector<std::pair<uint16_t, bool>> numbersSent(const std::vector<test::Sent>& sent) {
    // framePackets hands back pointers into the datagrams that it is given. The numbers are copied
    // out here, so a caller may pass the temporary from take() and keep the result.
    std::vector<std::pair<uint16_t, bool>> numbers;
    for (const test::Sent* packet : test::framePackets(sent))
        numbers.emplace_back(packet->datagram.frame.nPacketNo,
                             isResendType(packet->datagram.frame.nPacketType));
    return numbers;
}

// The call that finds a timeout marks the packets and doubles the timer, and the call after it
// sends them. The test puts an acknowledgement between the two, so a resend that relied on the
// marks alone would send 0, 1 and 3 as well.
TEST(Resend, SendsAgainWhatTimedOutButNeverWhatWasAcknowledgedMeanwhile) {
    SendConnection server;
    queueFrames(server, 1, 5 * 1024);
    server.sendCall();
    ASSERT_EQ(numbersSent(server.take()).size(), 5U);

    // The timer marks all five; before they go again the peer acknowledges 0 and 1 cumulatively and 3
    // within its stretch, listing 2 and 4 as missing.
    test::passTime(400ms);
    server.answerStatistics();
    server.sendCall();
    EXPECT_TRUE(numbersSent(server.take()).empty());
    EXPECT_EQ(server.send().m_sRTO.load(), 400);
    // The list holds offsets from the cumulative number, not packet numbers: with 1 acknowledged,
    // offsets 1 and 3 name packets 2 and 4. Packet 3 lies in the stretch up to 4 without being
    // listed, so it counts as received.
    server.acknowledge(1, 4, {1, 3});
    server.sendCall();
    const std::vector<std::pair<uint16_t, bool>> expected{{2, true}, {4, true}};
    EXPECT_EQ(numbersSent(server.take()), expected);

    // Once acknowledged, never again, however long the timer runs.
    server.acknowledge(4, 4);
    // Five rounds of two seconds run the clock on by ten seconds, well past the 400 ms that the
    // timer stood at, so a packet still held would have to show up.
    for (int i = 0; i < 5; ++i) {
        test::passTime(2s);
        server.answerStatistics();
        server.sendCall();
        EXPECT_TRUE(numbersSent(server.take()).empty());
    }
}

TEST(Resend, AnAcknowledgementThatListsALossResendsItAtTheNextCall) {
    SendConnection server;
    server.answerStatistics();
    // Packet numbers run on from frame to frame: this frame takes 0 to 2 and the one queued 50 ms
    // later takes 3 to 5.
    queueFrames(server, 1, 3 * 1024);
    server.sendCall();
    test::passTime(50ms);
    queueFrames(server, 1, 3 * 1024);
    server.sendCall();
    // The first sends of both frames are thrown away here, so that the next take() holds nothing
    // but what the acknowledgement caused.
    server.take();
    server.acknowledge(0, 5, {1});  // packet 1 missing; 5, sent 50 ms after it, arrived
    server.sendCall();
    const std::vector<std::pair<uint16_t, bool>> expected{{1, true}};
    EXPECT_EQ(numbersSent(server.take()), expected);
}

/// Keeps the respond time at 40 ms, as statistic answers that keep coming would.
void answered(SendConnection& connection) {
    // The respond time and the tick of the last answer are set together, and the tick is that of
    // this very call. The tests therefore call this again after moving the clock, just before the
    // send call that reads it.
    connection.send().respondTimeMs = 40;
    connection.send().m_sRecvStatisticAckTime = qova_platform_GetTickCount();
}

// The frame of 100 bytes is a single packet that is never acknowledged, so each round of the loop
// runs through one full timeout: wait, mark, send again.
TEST(ResendTimer, DoublesWithEachTimeoutUpTo30Seconds) {
    SendConnection server;
    queueFrames(server, 1, 100);
    answered(server);
    server.sendCall();
    server.take();
    std::vector<uint32_t> timeouts;
    for (int i = 0; i < 4; ++i) {
        // The wait follows the timer as it grows: once it stands at 400 the next wait is 500 ms,
        // then 900 ms, then 1700 ms. A fixed wait would stop reaching the timeout after a few
        // doublings.
        test::passTime(std::chrono::milliseconds(server.send().m_sRTO.load() + 100));
        answered(server);
        server.sendCall();  // marks the packet
        answered(server);
        server.sendCall();  // sends it again
        // One take() covers both calls of the round, so a size of one also shows that the packet
        // did not go out twice.
        EXPECT_EQ(numbersSent(server.take()).size(), 1U) << i;
        timeouts.push_back(server.send().m_sRTO.load());
    }
    EXPECT_EQ(timeouts, (std::vector<uint32_t>{400, 800, 1600, 3200}));

    // Setting the timer by hand saves the rounds up to the limit. Doubling 16000 would give 32000,
    // which is held to 30000. One call is enough, as the timer is doubled when the timeout is
    // found and not when the packet leaves.
    server.send().m_sRTO = 16000;
    test::passTime(16100ms);
    answered(server);
    server.sendCall();
    EXPECT_EQ(server.send().m_sRTO.load(), 30000);
}

// An IO packet has a timer of its own, m_sIORTO. It goes from 50 to 100 when the timeout is found,
// and back to 50 once the packet has been sent again.
TEST(ResendTimer, ResendsAnIoPacketAfter50MsAndThenRelaxes) {
    SendConnection server;
    uint32_t frmNo = 0;
    __getIOCtrlFrmNo(&server.info(), &frmNo);
    // With no buffer the message is just its four-byte type, which makes one packet, number 0.
    ASSERT_EQ(
        avPutDataToIOFrameFifo(&server.info(), 5, nullptr, 0, frmNo, OPCODE_AV_IOCTRL_USER, nullptr, nullptr),
        0);
    server.sendCall();
    ASSERT_EQ(test::framePackets(server.take()).size(), 1U);
    test::passTime(50ms);
    server.sendCall();
    EXPECT_EQ(server.send().m_sIORTO, 100U);
    // The datagrams are kept in a named vector, as framePackets returns pointers into them that
    // are still read below.
    const std::vector<test::Sent> again = server.take();
    EXPECT_TRUE(test::framePackets(again).empty());
    server.sendCall();
    const std::vector<test::Sent> resent = server.take();
    const auto packets = test::framePackets(resent);
    ASSERT_EQ(packets.size(), 1U);
    EXPECT_EQ(packets[0]->datagram.frame.nPacketNo, 0);
    EXPECT_EQ(server.send().m_sIORTO, 50U);
    // 0xFFFF is the number before 0, so the first two arguments acknowledge no frame packet. The
    // last argument acknowledges IO packet 0.
    server.acknowledge(0xFFFF, 0xFFFF, {}, 0);
    test::passTime(1s);
    // Two calls are needed to prove the silence: the first would merely mark a packet that had
    // timed out, and the second would send it.
    server.sendCall();
    server.sendCall();
    EXPECT_TRUE(test::framePackets(server.take()).empty());
}

/// The connection whose IO acknowledgement arrives while the sender writes the packet, as the read thread
/// may take it then; and the channel's own write.
SendConnection* gAckedWhileWriting = nullptr;
int32_t (*gWrite)(IVemroChannel*, const char*, int32_t) = nullptr;

// The acknowledgement arrives inside the channel's write, before the send call has got control
// back. If the packet were entered among the unacknowledged ones after that, nothing would ever
// take it out and the timer would send it again.
TEST(Resend, AnIoPacketAcknowledgedWhileItIsWrittenIsNotSentAgain) {
    SendConnection server;
    uint32_t frmNo = 0;
    __getIOCtrlFrmNo(&server.info(), &frmNo);
    ASSERT_EQ(avPutDataToIOFrameFifo(&server.info(), 5, nullptr, 0, frmNo, OPCODE_AV_IOCTRL_INNER, nullptr,
                                     nullptr),
              0);
    IVemroChannel* channel = server.conn()->channelInterface;
    gAckedWhileWriting = &server;
    gWrite = channel->ops.Write;
    // The lambda is stored as a plain function pointer and so can capture nothing, which is why
    // the connection and the channel's own write are reached through globals.
    channel->ops.Write = [](IVemroChannel* c, const char* data, int32_t size) {
        const int32_t written = gWrite(c, data, size);
        // The first byte of a datagram is its payload type, which picks out the IO packet. The
        // global is cleared before the acknowledgement runs, so this happens once and later writes
        // pass straight through.
        if (gAckedWhileWriting != nullptr && data[0] == PACKET_IOCTRL)
            std::exchange(gAckedWhileWriting, nullptr)->acknowledge(0xFFFF, 0xFFFF, {}, 0);
        return written;
    };
    server.sendCall();
    ASSERT_EQ(test::framePackets(server.take()).size(), 1U);
    EXPECT_EQ(qova_packet_FifoCount(server.info().m_pSBlockFIFOIONonAcked), 0U);
    test::passTime(1s);
    server.sendCall();
    server.sendCall();
    EXPECT_TRUE(test::framePackets(server.take()).empty());
}

// The false argument turns resend off. Three frames of 2000 bytes make six packets, and the frame
// queue is empty right after the call although nothing was acknowledged; with resend on, packets
// stay queued until the peer acknowledges them.
TEST(Resend, WithoutResendAPacketIsSentOnceAndFreed) {
    SendConnection server(SendConnection::kServer, false);
    queueFrames(server, 3, 2000);
    server.sendCall();
    EXPECT_EQ(numbersSent(server.take()).size(), 6U);
    EXPECT_EQ(qova_packet_FifoCount(server.info().m_pSBlockFIFOAVFrame), 0U);
    test::passTime(5s);
    server.sendCall();
    EXPECT_TRUE(numbersSent(server.take()).empty());
}

TEST(SendCall, RunsAtMostOnceIn5Ms) {
    SendConnection server;
    queueFrames(server, 1, 100);
    // As a call that has just run leaves it; a real one may take longer than the gap on a sanitizer build.
    server.send().last_try_send_time = GetTimeInMicroSecond();
    uint32_t sent = 0;
    // The send is called directly, because sendCall moves the clock on first and would step over
    // the gap. A window of 1 MiB rules out the window as the reason why nothing leaves.
    EXPECT_EQ(AVAPI_BBR_DoSend(&server.send().m_sender, 1 << 20, &sent, server.conn()), -1);
    EXPECT_EQ(sent, 0U);
}

TEST(SendCall, WithTheWindowFullLetsHalfAnMssOfNewDataOutOnceARoundTrip) {
    SendConnection server;
    queueFrames(server, 40, 1024);
    server.send().respondTimeMs = 50;
    server.send().m_sRecvStatisticAckTime = qova_platform_GetTickCount();
    // Each call moves the clock on by 10 ms and by the time that it took, which is long when emulated, so
    // the bursts are timed by the sender's own clock.
    std::vector<uint32_t> burstAt;
    size_t packets = 0;
    for (int call = 0; call < 60; ++call) {
        server.answerStatistics();
        server.send().respondTimeMs = 50;
        // The argument is the room left in the window. At zero, new data can leave by the
        // restricted path alone.
        server.sendCall(0);
        const auto numbers = numbersSent(server.take());
        const auto fresh = static_cast<size_t>(
            std::count_if(numbers.begin(), numbers.end(), [](const auto& number) { return !number.second; }));
        // Resends are left out of the count, because the timers keep running during the 60 calls
        // and may send old packets whatever the window says.
        if (fresh == 0) continue;
        burstAt.push_back(server.send().m_restrict_send_time);
        // A packet is counted as 1024 + 28 = 1052 bytes. The 1100 on top of half an MSS leaves
        // room for the one packet that crosses the limit, as packets go out whole.
        EXPECT_LE(fresh * (1024 + 28), GetMss(&server.send().m_bbr) / 2 + 1100);
        packets += fresh;
    }
    // At least two bursts are required, or the loop below would compare nothing and pass.
    ASSERT_GE(burstAt.size(), 2U);
    // The respond time is held at 50 ms, yet the bursts lie at least 200 ms apart, so the gap has
    // a floor above a short round trip.
    for (size_t i = 1; i < burstAt.size(); ++i) EXPECT_GE(burstAt[i] - burstAt[i - 1], 200U);
    EXPECT_LT(packets, 40U);
}

/// A FEC group of 20 as it left: data packets by serial, and the parity.
struct Group {
    std::map<uint8_t, std::vector<uint8_t>> data;  ///< frame head and payload
    std::vector<uint8_t> parity;
    AVFECHead fec{};
};

// Picks one group out of everything sent. The FEC head is taken from the data packets and not from
// the parity packet, and a serial seen twice keeps its last packet.
Group collectGroup(const std::vector<test::Sent>& sent, uint16_t group) {
    Group collected;
    for (const test::Sent& s : sent) {
        if (!s.valid || s.datagram.form != DatagramForm::fecPacket || s.datagram.fec.nFECGroup != group)
            continue;
        const Datagram& d = s.datagram;
        if (d.frame.nPacketType == PACKET_FEC) {
            collected.parity.assign(d.payload.begin(), d.payload.end());
            continue;
        }
        collected.fec = d.fec;
        // Frame head and payload are joined in one buffer, which is the form in which the decoder
        // takes a data packet and in which the parity covers it. The head of a lost packet can
        // thus be rebuilt too.
        std::vector<uint8_t> bytes(sizeof(AVFrameHead));
        std::memcpy(bytes.data(), &d.frame, sizeof(d.frame));
        bytes.insert(bytes.end(), d.payload.begin(), d.payload.end());
        collected.data[d.fec.nSerial] = bytes;
    }
    return collected;
}

TEST(Fec, ThePeerRebuildsALostPacketFromTheParityAlone) {
    SendConnection server;
    server.send().m_fecEnable = 1;
    // Ten frames of 2000 bytes make 20 packets, exactly one full group, so the parity goes out
    // within the same call.
    queueFrames(server, 10, 2000);
    server.sendCall();
    const std::vector<test::Sent> sent = server.take();
    Group group = collectGroup(sent, 0);
    ASSERT_EQ(group.data.size(), 20U);
    ASSERT_EQ(group.parity.size(), kFECShardBytes);
    EXPECT_EQ(group.fec.nFECnValue, 20);
    EXPECT_EQ(group.fec.nFECkValue, 1);

    // Serial 7 is the second packet of frame 3 and carries 2000 - 1024 = 976 bytes. A packet
    // shorter than the longest one is the harder case, since its length has to be recovered as
    // well.
    const std::vector<uint8_t> lost = group.data[7];
    auto store = std::make_unique<AVFECDecodeGroups>();
    for (const auto& [serial, bytes] : group.data) {
        if (serial == 7) continue;
        const AVFECHead fec{.nFECGroup = 0, .nSerial = serial, .nFECnValue = 20, .nFECkValue = 1};
        ASSERT_EQ(avPutdecodeDataToFifo(store.get(), bytes.data(), static_cast<int32_t>(bytes.size()), &fec,
                                        PACKET_VIDEO_P),
                  0);
    }
    // The parity takes the serial after the data, 20, as the data packets are numbered 0 to 19.
    const AVFECHead parity{.nFECGroup = 0, .nSerial = 20, .nFECnValue = 20, .nFECkValue = 1};
    ASSERT_EQ(avPutdecodeDataToFifo(store.get(), group.parity.data(),
                                    static_cast<int32_t>(group.parity.size()), &parity, PACKET_FEC),
              0);
    // Nineteen data packets and one parity are 20 of the 21, which is just enough to rebuild the
    // missing one.
    ASSERT_EQ(avCheckDecode(store.get(), 0), 0);
    bool rebuilt = false;
    AVFrameHead head{};
    pelx::Bytes payload;
    ASSERT_TRUE(readRebuiltPacket(fecDataShard(*store, 0, 7, &rebuilt), head, payload));
    EXPECT_TRUE(rebuilt);
    EXPECT_EQ(std::memcmp(&head, lost.data(), sizeof(head)), 0);
    EXPECT_TRUE(std::equal(payload.begin(), payload.end(), lost.begin() + sizeof(head), lost.end()));
    // The rebuilt shard is padded to the length that the group shares, so this checks that the
    // padding was cut off again.
    EXPECT_EQ(payload.size(), lost.size() - sizeof(head));
}

// With FEC on, the outer head says PACKET_FEC and its flags are 0, so the opcode that those flags
// carry in the plain form travels in the frame head instead. A k value of 0 tells the peer that
// the packet belongs to no group.
TEST(Fec, IoPacketsTravelInTheFecFormOutsideAnyGroup) {
    SendConnection server;
    server.send().m_fecEnable = 1;
    ASSERT_EQ(avPutDataToIOFrameFifo(&server.info(), 3, reinterpret_cast<const uint8_t*>("io"), 2, 0,
                                     OPCODE_AV_IOCTRL_INNER, nullptr, nullptr),
              0);
    server.sendCall();
    const std::vector<test::Sent> sent = server.take();
    const auto packets = test::framePackets(sent);
    ASSERT_EQ(packets.size(), 1U);
    EXPECT_EQ(packets[0]->datagram.head.payLoadType, PACKET_FEC);
    EXPECT_EQ(packets[0]->datagram.head.flags, 0);
    EXPECT_EQ(packets[0]->datagram.fec.nFECkValue, 0);
    EXPECT_EQ(packets[0]->datagram.frame.nFlags, OPCODE_AV_IOCTRL_INNER);
}

TEST(SenderThread, SendsWithinTheWindowAndEndsWhenTheSessionIsGone) {
    SendConnection server;
    queueFrames(server, 3, 3000);
    // No session exists in this process, so the thread's first session check ends it.
    ASSERT_TRUE(server.send().bbrThread.start(threadBBR, server.conn()));
    server.send().bbrThread.join();
    EXPECT_EQ(numbersSent(server.take()).size(), 9U);
    EXPECT_EQ(server.send().m_senderRounds, 1U);
}

TEST(SenderThread, LogsItsFiguresAndWhyItEnds) {
    SendConnection client(SendConnection::kClient);
    const test::LogCapture log;
    client.receive().m_cCurRecvLostRate = 7;
    const uint8_t payload[4] = {};
    packet_t* waiting = qova_packet_Alloc(payload, sizeof(payload), nullptr, 0, 0);
    ASSERT_NE(qova_packet_FifoPut(client.receive().m_pCBlockFIFONewRecv, waiting), 0U);
    ASSERT_TRUE(client.send().bbrThread.start(threadBBR, client.conn()));
    // Joining first means that the log is read when the thread can no longer write to it.
    client.send().bbrThread.join();
    EXPECT_TRUE(log.contains("curLostRate[7%]"));

    // The same thread object is started a second time, which works because it was joined. With
    // m_bExit set, the thread now ends for another reason and logs that one.
    client.info().m_bExit = 1;
    ASSERT_TRUE(client.send().bbrThread.start(threadBBR, client.conn()));
    client.send().bbrThread.join();
    // The lines are held in a local vector because `ended` is an iterator into it.
    const std::vector<std::string> lines = log.lines();
    const auto ended = std::find_if(lines.begin(), lines.end(), [](const std::string& line) {
        return line.find("PELX_ER_SESSION_CLOSE_BY_REMOTE break!") != std::string::npos;
    });
    ASSERT_NE(ended, lines.end());
    EXPECT_NE(ended->find("[threadBBR] [threadBBR] PELX_ER_SESSION_CLOSE_BY_REMOTE break!\n @"),
              std::string::npos);
    EXPECT_EQ(std::count(ended->begin(), ended->end(), '@'), 1) << *ended;
    EXPECT_EQ(ended->find("[stoppedBreak]"), std::string::npos) << *ended;
}

// A loss rate and the number of data packets that a group should then hold. The rate is signed so
// that values below 0 can be tried.
struct ShapeCase {
    int16_t lossPercent;
    uint8_t n;
};

class FecShape : public ::testing::TestWithParam<ShapeCase> {};

TEST_P(FecShape, EveryHundredthGroupFollowsTheLossRate) {
    SendConnection server;
    server.send().m_fecEnable = 1;
    // Starting at group 99 puts the change of shape within reach: group 99 still has 20 data
    // packets, and the size is worked out afresh for group 100.
    server.send().m_FECGroupNo = 99;
    server.send().m_sPacketLostRate = GetParam().lossPercent;
    // A frame of 1000 bytes is one packet, so 20 + n frames fill group 99 and then group 100 to
    // the last packet. Were group 100 larger than n it would stay open and its parity would be
    // missing.
    queueFrames(server, 20 + GetParam().n, 1000);
    server.sendCall();
    const std::vector<test::Sent> sent = server.take();
    EXPECT_EQ(collectGroup(sent, 99).data.size(), 20U);
    const Group next = collectGroup(sent, 100);
    EXPECT_EQ(next.data.size(), GetParam().n);
    EXPECT_EQ(next.fec.nFECnValue, GetParam().n);
    EXPECT_EQ(next.parity.size(), kFECShardBytes);
}

// More loss means smaller groups, and so more parity for the same data: 25 packets at 0%, 20 at
// 5%, 12 at 8% and 10 at 50%. Rates outside 0 to 100 act like the nearest end: 200 gives 10, and
// -3 gives 25.
INSTANTIATE_TEST_SUITE_P(Loss, FecShape,
                         ::testing::Values(ShapeCase{0, 25}, ShapeCase{5, 20}, ShapeCase{8, 12},
                                           ShapeCase{50, 10}, ShapeCase{200, 10}, ShapeCase{-3, 25}));

}  // namespace
