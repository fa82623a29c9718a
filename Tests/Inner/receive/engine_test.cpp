// The receive engine's gate and its checks: what a connection takes before and after its login, the
// login-1 answer, datagrams that lie about their own shape, FEC rebuilding and the decode window.
#include <cstring>

#include "message/login.h"
#include "packet/checksum.h"
#include "packet/fec_encode.h"
#include "receive_fixture.h"

namespace test::av {

namespace {

// Builds a login-1 answer as a server would send it: the head is assembled as that of a login
// request, and writeLoginAnswer derives the answer from it. The buffer starts at the largest
// packet size and is cut to the length written; an empty result means that nothing was written.
// The ability is one byte long and holds 0x55, so a test can tell that its content arrived and not
// just its length.
Datagram loginAnswer(uint8_t result, bool resend, uint32_t serverType) {
    AVPacketHead login{};
    assemblePackHead(&login, OPCODE_AV_LOGIN_1, kAvHeadControl, pelx::av::kAvHeadVersion);
    pelx::av::LoginAnswerFields fields{.opCode = OPCODE_AV_LOGIN_1_RESP,
                                       .serverType = serverType,
                                       .result = result,
                                       .resend = resend,
                                       .twoWay = 1};
    fields.ability.nUsedSize = 1;
    fields.ability.pOpCodeSupport[0] = 0x55;
    Datagram out(PELX_MAX_PACKET_SIZE);
    out.resize(pelx::av::writeLoginAnswer(out, login, fields));
    EXPECT_FALSE(out.empty());
    return out;
}

using Engine = ReceiveTest;

// Walks one client connection through its login in order: stream data too early, a refusal, the
// acceptance, a late refusal, then stream data again. The steps share the state of that
// connection, so their order matters: a refusal must leave it open to a later acceptance, while an
// acceptance closes it to further answers.
TEST_F(Engine, AClientTakesTheFirstAcceptingLoginAnswerAndNothingElseBeforeIt) {
    info().m_SorC = 0;
    // Stream data before the login is accepted has no place yet.
    StreamWriter early;
    // The separate writer numbers its own frame, so the one dropped here uses up none of the
    // fixture writer's numbers; the frame fed at the end is that writer's first.
    feedAll(early.frame(PACKET_VIDEO_I, frameBytes(0, 0, 100), {}));
    EXPECT_EQ(qova_packet_FifoCount(info().m_pCBlockFIFOAVFrame), 0U);
    EXPECT_EQ(info().m_cRecvPacket, 0);

    feed(loginAnswer(pelx::av::kLoginRefused, false, 7));
    EXPECT_EQ(info().m_retResult, pelx::av::kLoginRefused);
    feed(loginAnswer(pelx::av::kLoginAccepted, true, 0x0A0B0C0D));
    EXPECT_EQ(info().m_retResult, pelx::av::kLoginAccepted);
    EXPECT_EQ(info().m_bNewAVAPIProtocol, 1U);
    EXPECT_EQ(info().bResend, 1);
    EXPECT_EQ(info().m_nServType, 0x0A0B0C0DU);
    EXPECT_EQ(info().m_opRemoteAbility.nUsedSize, 1);
    EXPECT_EQ(info().m_opRemoteAbility.pOpCodeSupport[0], 0x55);
    EXPECT_EQ(conn->remote_enable_two_way_stream, 1U);

    // What the accepted answer settled stays.
    feed(loginAnswer(pelx::av::kLoginRefused, false, 9));
    // The late refusal carried server type 9 and no resend, so either would show here if it had
    // been taken.
    EXPECT_EQ(info().m_retResult, pelx::av::kLoginAccepted);
    EXPECT_EQ(info().bResend, 1);
    EXPECT_EQ(info().m_nServType, 0x0A0B0C0DU);

    feedAll(writer.frame(PACKET_VIDEO_I, frameBytes(0, 0, 100), {}));
    EXPECT_EQ(receive(0).result, 100);
}

// m_retResult already stands at accepted while m_bNewAVAPIProtocol is 0, and in that state a
// client takes no login-1 answer. Both results are tried on the same connection, and the fields
// start at values that the answers do not carry: server type 3 against 0x0A0B0C0D, resend 0
// against true.
TEST_F(Engine, AnAnswerAfterAnAcceptedFrameProtocolAnswerChangesNothing) {
    info().m_SorC = 0;
    info().m_nServType = 3;
    info().bResend = 0;
    info().m_retResult = pelx::av::kLoginAccepted;  // as the frame protocol's answer left it
    for (const uint8_t result : {pelx::av::kLoginAccepted, pelx::av::kLoginRefused}) {
        feed(loginAnswer(result, true, 0x0A0B0C0D));
        EXPECT_EQ(info().m_retResult, pelx::av::kLoginAccepted);
        EXPECT_EQ(info().m_bNewAVAPIProtocol, 0U);
        EXPECT_EQ(info().bResend, 0);
        EXPECT_EQ(info().m_nServType, 3U);
        EXPECT_EQ(conn->remote_enable_two_way_stream, 0U);
    }
}

// For a server a login answer means nothing, so m_retResult stays at its initial -1. Without an
// accepted login an IO message reaches neither IO queue and draws no acknowledgement, hence the
// check that the channel saw no write.
TEST_F(Engine, AServerIgnoresLoginAnswersAndEverythingElseUntilALoginIsAccepted) {
    info().m_SorC = 1;
    feed(loginAnswer(pelx::av::kLoginAccepted, true, 3));
    EXPECT_EQ(info().m_retResult, -1);
    EXPECT_EQ(info().m_bNewAVAPIProtocol, 0U);
    feedAll(writer.io(OPCODE_AV_IOCTRL_USER, 0x1000, frameBytes(0, 2, 10)));
    EXPECT_EQ(qova_packet_FifoCount(info().m_pCBlockFIFOIOFrame), 0U);
    EXPECT_EQ(qova_packet_FifoCount(info().m_pCBlockFIFORecvIOFrame), 0U);
    EXPECT_TRUE(channel.written.empty());

    // A login accepted for the frame protocol leaves no sender thread to send what the engine queues.
    info().m_bCli_avLogin = 1;
    Datagram statistic(sizeof(AVNewPacketHead) + sizeof(AVStatistic));
    statistic.resize(pelx::av::writeStatistic(statistic, 9, AVStatistic{}));
    feed(statistic);
    EXPECT_EQ(qova_packet_FifoCount(info().m_pSBlockFIFOStaticticLoginAck), 0U);
    // The same statistic is fed before and after this one change, so the answer that is queued the
    // second time is due to this flag alone.
    info().m_bNewAVAPIProtocol = 1;
    feed(statistic);
    EXPECT_EQ(qova_packet_FifoCount(info().m_pSBlockFIFOStaticticLoginAck), 1U);
}

/// Everything a datagram could change.
struct Snapshot {
    // Counts of seven receive queues, in the order in which snapshotOf lists them; the queue of
    // statistic answers is counted apart, in answers.
    uint32_t queued[7];
    uint16_t newest;
    uint32_t recvCount, repeats, drops;
    uint32_t ioFrmNo, avFrmNo;
    size_t shards, written, answers;
    uint16_t respondMs;
    // Compares member by member, and the array element by element, so a new field takes part
    // without further code. snapshotOf fills the members by position, so it has to list a new one
    // at the same place.
    bool operator==(const Snapshot&) const = default;
};

Snapshot snapshotOf(AVInfo_t& state, const RecordingChannel& channel) {
    return Snapshot{
        {qova_packet_FifoCount(state.m_pCBlockFIFOIOFrame),
         qova_packet_FifoCount(state.m_pCBlockFIFORecvIOFrame),
         qova_packet_FifoCount(state.m_pCBlockFIFOAVFrame), qova_packet_FifoCount(state.m_pCBlockFIFONewRecv),
         qova_packet_FifoCount(state.m_pCBlockFIFORecvVFrame),
         qova_packet_FifoCount(state.m_pCBlockFIFORecvAFrame),
         qova_packet_FifoCount(state.m_pCBlockFIFOLostPacket)},
        state.m_clientRecvPacketNo,
        state.m_cRecvCount,
        state.m_cRecvRepeat,
        state.m_cRecvDrop,
        state.m_recvIOFrmNo,
        state.m_recvAVFrmNo,
        state.m_fecGroups.shardsHeld,
        channel.written.size(),
        qova_packet_FifoCount(state.m_pSBlockFIFOStaticticLoginAck),
        static_cast<pelx::av::AvSendState&>(state).respondTimeMs.load()};
}

// Overwrites bytes at an offset, through memcpy because the offset need not be aligned for Field.
// The caller keeps at + sizeof(Field) within the datagram. Callers name Field themselves: from a
// plain 200 it would be deduced as int, and four bytes would be overwritten instead of two.
template <class Field>
void put(Datagram& d, size_t at, Field value) {
    std::memcpy(d.data() + at, &value, sizeof(value));
}

// Where the frame head of a plain datagram starts, right behind the packet head. In an FEC
// datagram the AVFECHead stands here and pushes the frame head on to kFecFrameAt.
constexpr size_t kFrameAt = sizeof(AVNewPacketHead);
constexpr size_t kFecFrameAt = sizeof(AVNewPacketHead) + sizeof(AVFECHead);

// Feeds a table of malformed datagrams to a connection that already holds part of a stream, and
// expects the snapshot to stay as it was. The changes reach into the heads by byte offset: in
// AVFrameHead the packet count is at 4, the position at 6 and the payload length at 8. A new
// layout of these structures would make the changes hit other fields.
TEST_F(Engine, ADatagramThatLiesAboutItsShapeChangesNothing) {
    accept(false);
    // Some of a stream first, so that there is state to keep.
    const auto frame = writer.frame(PACKET_VIDEO_P, frameBytes(0, 0, 3000), frameBytes(0, 1, 8));
    // One packet of three, as 3000 + 8 bytes are cut into pieces of at most 1024, so this frame
    // stays incomplete while the table runs.
    feed(frame[0]);
    feedAll(writer.io(OPCODE_AV_IOCTRL_USER, 0x1000, frameBytes(1, 2, 1500)));
    // The datagrams that the table starts from are well formed. This one is a full packet at
    // position 0 of 3; last is a whole audio frame of 100 + 8 bytes; io is a whole message of 4 +
    // 100 bytes; ack lists two losses.
    const Datagram av = writer.frame(PACKET_VIDEO_P, frameBytes(2, 0, 3000), frameBytes(2, 1, 8))[0];
    const Datagram last = writer.frame(PACKET_AUDIO, frameBytes(3, 1, 100), frameBytes(3, 2, 8))[0];
    const Datagram io = writer.io(OPCODE_AV_IOCTRL_USER, 0x1000, frameBytes(4, 2, 100))[0];
    const Datagram ack = [] {
        Datagram out(64);
        const uint16_t lost[] = {3, 4};
        out.resize(pelx::av::writeAcknowledgement(out, AVNewPacketHead{.version = 11}, AVFrameACK{}, lost));
        return out;
    }();
    Datagram fec(pelx::av::kMaxDataDatagram);
    {
        const AVFECHead head{.nFECGroup = 1, .nSerial = 0, .nFECnValue = 4, .nFECkValue = 1};
        AVFrameHead carried{.nPacketType = PACKET_VIDEO_P,
                            .nPacketNo = 900,
                            .nSequenceCount = 1,
                            .nPayload = 10,
                            .nFrmNo = 900};
        const std::vector<uint8_t> payload = frameBytes(5, 0, 10);
        // Runs once the other fields of the head are set and before the packet is written, so that
        // the datagram carries the checksum that belongs to its content.
        avCalculate_checksum(&carried, payload.data(), 10);
        fec.resize(pelx::av::writeFramePacket(fec, AVNewPacketHead{.payLoadType = PACKET_FEC, .version = 11},
                                              nullptr, &head, carried, payload));
    }

    struct Case {
        const char* lie;
        Datagram datagram;
    };
    std::vector<Case> cases;
    // Takes the datagram by value, so a change stays within its own case and the same base can
    // serve several cases.
    const auto with = [&](const char* lie, Datagram d, auto change) {
        change(d);
        cases.push_back({lie, std::move(d)});
    };
    with("one byte short", av, [](Datagram& d) { d.pop_back(); });
    // The payload is 108 bytes long, so a claim of 200 runs past the end of the datagram.
    with("payload past the end", last, [](Datagram& d) { put<uint16_t>(d, kFrameAt + 8, 200); });
    // The added byte makes the datagram as long as it claims to be, which leaves the limit on the
    // payload as the one thing wrong with it.
    with("payload over 1024", av, [](Datagram& d) {
        put<uint16_t>(d, kFrameAt + 8, 1025);
        d.push_back(0);
    });
    with("no packets in the frame", av, [](Datagram& d) { put<uint16_t>(d, kFrameAt + 4, 0); });
    // The positions in this frame run from 0 to 2, so 3 is the first one outside.
    with("position past the count", av, [](Datagram& d) { put<uint16_t>(d, kFrameAt + 6, 3); });
    // In a last packet this field holds the length of the frame information and not a position:
    // 109 bytes are claimed out of a payload of 108.
    with("frame information past the payload", last,
         [](Datagram& d) { put<uint16_t>(d, kFrameAt + 6, 109); });
    // Claimed and carried length agree at three bytes, one less than the four-byte type that an IO
    // message starts with.
    with("IO type cut short", io, [](Datagram& d) {
        put<uint16_t>(d, kFrameAt + 8, 3);
        d.resize(kFrameAt + sizeof(AVFrameHead) + 3);
    });
    with("IO frame longer than any sender cuts", io,
         [](Datagram& d) { put<uint16_t>(d, kFrameAt + 4, 200); });
    with("IO position past the count", io, [](Datagram& d) { put<uint16_t>(d, kFrameAt + 6, 1); });
    with("losses past the end", ack, [](Datagram& d) { put<uint16_t>(d, kFrameAt + 6, 3); });
    with("more losses than a body holds", ack, [](Datagram& d) { put<uint16_t>(d, kFrameAt + 6, 633); });
    // This statistic and the answer below are spelled out byte by byte and already too short, so
    // their change does nothing.
    with("statistic cut short", Datagram{PACKET_STATISTIC, 8, 11, 0, 0, 0, 0, 0, 1, 2, 3}, [](Datagram&) {});
    with("statistic answer cut short", Datagram{PACKET_STATISTIC_ACK, 0, 11, 0, 0, 0, 0, 0, 1},
         [](Datagram&) {});
    with("FEC group without data packets", fec, [](Datagram& d) { d[kFrameAt + 3] = 0; });
    // With four data packets and one parity packet the serials run from 0 to 4, data at 0 to 3 and
    // parity at 4. So 5 is outside the group, a video packet has no place at 4, and a parity
    // packet has none at 0.
    with("FEC serial past the group", fec, [](Datagram& d) { d[kFrameAt + 2] = 5; });
    with("FEC data packet at a parity serial", fec, [](Datagram& d) { d[kFrameAt + 2] = 4; });
    with("FEC parity packet at a data serial", fec, [](Datagram& d) { d[kFecFrameAt] = PACKET_FEC; });
    with("FEC IO packet in a group", fec, [](Datagram& d) { d[kFecFrameAt] = PACKET_IOCTRL; });

    // Taken once for the whole table. The cases run on one connection, so a lie that gets through
    // also fails the cases behind it, and the first one reported is the one to look at.
    const Snapshot before = snapshotOf(info(), channel);
    for (const Case& c : cases) {
        feed(c.datagram);
        EXPECT_TRUE(snapshotOf(info(), channel) == before) << c.lie;
    }
    // The untouched ones are taken, so the table tests the lie and not the datagram.
    feed(av);
    EXPECT_FALSE(snapshotOf(info(), channel) == before);
}

// Works on framePackets, because the heads have to be changed before they are packed. The first
// packet says that the frame has two packets, the second says three, and although 2048 bytes have
// arrived the frame must not count as whole.
TEST_F(Engine, PacketsOfOneFrameThatDisagreeOnItsLengthNeverMakeItWhole) {
    accept(true);
    auto packets = writer.framePackets(PACKET_VIDEO_P, frameBytes(0, 0, 2048), {});
    packets[1].first.nSequenceCount = 3;  // a liar's second packet
    // Without the last-packet flag the field below is read as a position, so it gets 1 in place of
    // the information length that a last packet keeps there.
    packets[1].first.nFlags = 0;
    packets[1].first.nSequenceNo = 1;
    for (const auto& [frame, payload] : packets) feed(StreamWriter::packet(PACKET_VIDEO_P, frame, payload));
    EXPECT_EQ(receive(0).result, AV_ER_DATA_NOREADY);
    // Both start at -1, so the 0 found in video was written by the call.
    int32_t audio = -1;
    int32_t video = -1;
    EXPECT_EQ(avCheckAVFrameBuf_new(conn.get(), &audio, &video), 0);
    EXPECT_EQ(video, 0);
}

// One frame cut into the data packets of a single FEC group, in the order of their serials, with
// the one parity packet that can replace a lost one.
struct FecGroup {
    std::vector<Datagram> data;
    Datagram parity;
};

// The frame's packets make up the whole group, so bytes must give a packet count that fits in a
// byte and in one group. For 4000 bytes that is four data packets with serials 0 to 3.
FecGroup fecGroup(StreamWriter& writer, uint16_t group, const std::vector<uint8_t>& bytes) {
    auto packets = writer.framePackets(PACKET_VIDEO_P, bytes, {});
    const auto n = static_cast<uint8_t>(packets.size());
    AVFECEncodeGroup encoder;
    FecGroup out;
    for (uint8_t serial = 0; serial < n; ++serial) {
        auto& [frame, payload] = packets[serial];
        // The checksum has to be in the head before the encoder and the datagram get it, so that
        // the parity covers the same head that is sent.
        avCalculate_checksum(&frame, payload.data(), frame.nPayload);
        const AVFECHead fec{.nFECGroup = group, .nSerial = serial, .nFECnValue = n, .nFECkValue = 1};
        avPutEncodeDataToFifo(&encoder, payload.data(), frame.nPayload, &fec, &frame);
        Datagram d(pelx::av::kMaxDataDatagram);
        d.resize(pelx::av::writeFramePacket(d, AVNewPacketHead{.payLoadType = PACKET_FEC, .version = 11},
                                            nullptr, &fec, frame, payload));
        out.data.push_back(d);
    }
    // Read after the last data packet went in, since the parity depends on the full group; index 0
    // is the one packet that nFECkValue asks for.
    const AVFECParityPacket& parity = pelx::av::encodedParity(encoder)[0];
    out.parity.resize(pelx::av::kParityDatagram);
    out.parity.resize(pelx::av::writeFramePacket(out.parity,
                                                 AVNewPacketHead{.payLoadType = PACKET_FEC, .version = 11},
                                                 nullptr, &parity.fec, parity.frame, parity.shard));
    return out;
}

// Serial 2 is left out. Three data packets are not enough for a group of four, but the parity
// packet makes up the fourth shard, and the frame becomes whole at once. The group's shards are
// freed with that, so none are held at the end.
TEST_F(Engine, ALostPacketIsRebuiltFromParityWithoutResend) {
    accept(false);
    const std::vector<uint8_t> bytes = frameBytes(0, 0, 4000);
    const FecGroup group = fecGroup(writer, 7, bytes);
    ASSERT_EQ(group.data.size(), 4U);
    feed(group.data[0]);
    feed(group.data[1]);
    feed(group.data[3]);
    EXPECT_EQ(receive(0).result, AV_ER_DATA_NOREADY);
    feed(group.parity);
    const Received got = receive(0);
    EXPECT_EQ(got.result, 4000);
    EXPECT_EQ(got.data, bytes);
    EXPECT_EQ(info().m_fecGroups.shardsHeld, 0U);
}

TEST_F(Engine, ARebuiltPacketWhoseChecksumFailsDiscardsItsGroup) {
    accept(false);
    FecGroup group = fecGroup(writer, 7, frameBytes(0, 0, 4000));
    // Flips one bit 30 bytes into the shard, counted back from the end of the parity datagram.
    group.parity[pelx::av::kParityDatagram - pelx::av::kFECShardBytes + 30] ^=
        0x01;  // a payload byte comes out wrong
    feed(group.data[0]);
    feed(group.data[1]);
    feed(group.data[2]);
    feed(group.parity);
    EXPECT_EQ(info().m_fecGroups.shardsHeld, 0U);
    EXPECT_EQ(receive(0).result, AV_ER_DATA_NOREADY);
    // Dropping the group gives up the rebuilding and not the packets: the three that really
    // arrived stay queued for their frame.
    EXPECT_EQ(qova_packet_FifoCount(info().m_pCBlockFIFOAVFrame), 3U);
}

TEST_F(Engine, TheDecodeWindowKeepsAboutOneSecondOfGroups) {
    accept(false);
    std::vector<FecGroup> groups;
    for (uint16_t g = 0; g < 30; ++g) groups.push_back(fecGroup(writer, g, frameBytes(g, 0, 2048)));
    for (const FecGroup& g : groups) feed(g.data[0]);  // every group waits for its second packet
    EXPECT_GT(info().m_fecGroups.shardsHeld, 0U);
    // Parity packets close together: the window is at its widest, 20 groups behind the newest. Decoded
    // groups go at once.
    feed(groups[0].parity);
    feed(groups[29].parity);
    // Group 29 is the newest, so the window reaches back to 29 - 20 = 9 and groups 0 to 8 are
    // gone. Group 29 itself is missing too, because its first packet and its parity completed it.
    for (uint16_t g = 0; g < 30; ++g)
        EXPECT_EQ(pelx::av::fecDataCount(info().m_fecGroups, g) != 0, g >= 9 && g <= 28) << g;
    EXPECT_EQ(receive(0).result, 2048);
}

}  // namespace

}  // namespace test::av

namespace test::av {

namespace {

// The send thread writes the answers out; until it does, a peer that sends statistics as fast as it can
// finds the queue full at its bound, and its later statistics go unanswered.
TEST_F(Engine, AFastPeerCannotQueueMoreStatisticAnswersThanTheBound) {
    accept(true);
    Datagram statistic(sizeof(AVNewPacketHead) + sizeof(AVStatistic));
    statistic.resize(pelx::av::writeStatistic(statistic, 0, AVStatistic{}));
    for (uint32_t i = 0; i < 4 * pelx::av::kMostQueuedAnswers; ++i) feed(statistic);
    packet_fifo_t* answers = info().m_pSBlockFIFOStaticticLoginAck;
    EXPECT_EQ(qova_packet_FifoCount(answers), pelx::av::kMostQueuedAnswers);
    qova_packet_Release(qova_packet_FifoGet(answers));  // as the sender writes one out
    // One place is free for two statistics: the first takes it and the second goes unanswered,
    // which brings the queue back to its bound.
    feed(statistic);
    feed(statistic);
    EXPECT_EQ(qova_packet_FifoCount(answers), pelx::av::kMostQueuedAnswers);
}

TEST_F(Engine, StatisticsAreAnsweredAndTheirAnswersFeedTheLinkEstimates) {
    accept(false);
    // Of the ten datagrams that the peer sent since its previous statistic, the statistic's included,
    // one is lost.
    auto frames = writer.frame(PACKET_VIDEO_P, frameBytes(0, 0, 9 * 1024), {});
    // The nine packets carry serials 0 to 8 and serial 4 is lost. With the statistic at serial 9
    // that makes ten sent and 8 + 1 = 9 received, so the loss rate in the answer is 10 percent.
    for (size_t i = 0; i < frames.size(); ++i)
        if (i != 4) feed(frames[i]);
    const AVStatistic statistic{.nTimestamp = 0x1234};
    Datagram datagram(sizeof(AVNewPacketHead) + sizeof(AVStatistic));
    datagram.resize(pelx::av::writeStatistic(datagram, 9, statistic));
    feed(datagram);
    ASSERT_EQ(qova_packet_FifoCount(info().m_pSBlockFIFOStaticticLoginAck), 1U);
    packet_t* answer = qova_packet_FifoGet(info().m_pSBlockFIFOStaticticLoginAck);
    // This is the parsed form of a datagram, unlike the Datagram of this namespace, which holds
    // the raw bytes.
    pelx::av::Datagram read;
    ASSERT_TRUE(pelx::av::readDatagram(std::span(answer->p_buffer, answer->i_buffer), read));
    EXPECT_EQ(read.statisticAnswer.nTimestamp, 0x1234);
    EXPECT_EQ(read.statisticAnswer.nSerialDiff, 10);
    EXPECT_EQ(read.statisticAnswer.nRecvCount, 9);
    EXPECT_EQ(read.statisticAnswer.nLostRate, 10);
    // FifoGet took the packet off the queue, so the test has to release it, and does so after the
    // last check on what was read from its buffer.
    qova_packet_Release(answer);

    // The peer's answer to a statistic of ours sets the respond time.
    const auto now = static_cast<uint16_t>(qova_platform_GetTickCount());
    // Timestamps are the low 16 bits of the tick count. The cast lets the subtraction wrap: with
    // now at 100 the stamp is 65486, and the difference in 16 bits is still 150.
    const AVStatisticACK ours{.nTimestamp = static_cast<uint16_t>(now - 150)};
    Datagram back(sizeof(AVNewPacketHead) + sizeof(AVStatisticACK));
    back.resize(pelx::av::writeStatisticAnswer(back, ours));
    feed(back);
    EXPECT_GE(static_cast<pelx::av::AvSendState&>(info()).respondTimeMs.load(), 150);
    // The time measured is 150 ms plus whatever passes between reading the clock and feeding the
    // answer, so the test leaves 50 ms for that.
    EXPECT_LT(static_cast<pelx::av::AvSendState&>(info()).respondTimeMs.load(), 200);
}

}  // namespace

}  // namespace test::av
