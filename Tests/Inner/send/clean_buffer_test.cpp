// The clean and reset exchanges in mid-stream, between a client and a server whose inner-IO messages the
// test carries across: what each side throws away, which number the stream goes on from, and what a
// repeated or late message changes (nothing).
#include "send/clean_buffer.h"

#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <thread>
#include <utility>

#include "Support/waiting.h"
#include "receive/receive_parts.h"
#include "send/ioctrl_send.h"
#include "send/send_packet.h"
#include "send/send_queues.h"
#include "send_connection.h"

namespace {

using namespace pelx::av;
using test::SendConnection;

// One clean or reset message as the test carries it from one side to the other: the inner IO type
// and the body that follows it.
struct Inner {
    uint32_t type = 0;
    st_CleanBufNew body{};
};

/// The inner messages that the connection sends next.
std::vector<Inner> innerSent(SendConnection& connection) {
    // Makes the connection send what it has queued and picks out the inner messages. Media frames
    // sent by the same call are taken and dropped here, so a test that wants to see them must look
    // before calling this.
    connection.sendCall();
    std::vector<Inner> messages;
    const std::vector<test::Sent> sent = connection.take();
    for (const test::Sent* packet : test::framePackets(sent)) {
        const Datagram& d = packet->datagram;
        if (d.head.payLoadType != PACKET_IOCTRL || d.head.flags != OPCODE_AV_IOCTRL_INNER) continue;
        Inner message;
        // The payload is the 4-byte type followed directly by the body, which is why the copies
        // below read at offsets 0 and 4.
        EXPECT_EQ(d.payload.size(), 4 + sizeof(st_CleanBufNew));
        std::memcpy(&message.type, d.payload.data(), 4);
        std::memcpy(&message.body, d.payload.data() + 4, sizeof(message.body));
        messages.push_back(message);
    }
    return messages;
}

// Stands in for the receive side, handing over the message with the connection's lock held. The
// result is 0 when the message took effect and -1 when it was ignored.
int32_t deliver(SendConnection& to, const Inner& message) {
    const pelx::Lock lock(to.conn()->avConnLock);
    return _avDoCleanResetInnerIO(to.conn(), message.type, reinterpret_cast<const uint8_t*>(&message.body),
                                  sizeof(message.body));
}

// Each frame of 1500 bytes becomes two packets, so the packet counts in the tests are twice the
// number of frames queued here.
void queueFrames(SendConnection& connection, int frames) {
    std::vector<char> data(1500, 'v');
    for (int i = 0; i < frames; ++i)
        ASSERT_EQ(avNewSendFrameData(connection.conn(), data.data(), 1500, nullptr, 0, PACKET_VIDEO_P), 0);
}

/// Runs a call that waits for the peer on a thread of its own.
class Waiting {
public:
    template <class Call>
    explicit Waiting(Call call)
        : thread_([this, call] {
              // The result is stored before `done_` is set, so whoever sees `done()` true knows
              // that the result is there.
              result_ = call();
              done_ = true;
          }) {}
    // A failed assertion leaves the test early, and a thread still joinable when destroyed would
    // end the process. The join waits as long as the call does, so a test whose call might not
    // return has to end it first.
    ~Waiting() {
        if (thread_.joinable()) thread_.join();
    }
    // Joins the thread, so it may be called only once: a second join of the same thread throws.
    int32_t result() {
        thread_.join();
        return result_;
    }
    bool done() const { return done_; }

private:
    // Starts as 1, which no test expects as a result, so a value never stored cannot pass for
    // success.
    std::atomic<int32_t> result_{1};
    std::atomic<bool> done_{false};
    // Declared last because members are initialised in this order: the thread starts at once and
    // writes to the two members above.
    std::thread thread_;
};

// The call runs on another thread, so a test must wait here for its request before it can send it
// on. It looks only for a non-empty IO queue, not for a particular message.
bool queued(SendConnection& connection) {
    return test::eventually(
        [&] { return qova_packet_FifoCount(connection.info().m_pSBlockFIFOIOFrame) != 0; });
}

// Gives the packet number of the first frame packet that goes out, or 0 if none does, so a test
// should expect a number other than 0.
uint16_t firstPacketNoSent(SendConnection& connection) {
    connection.sendCall();
    const std::vector<test::Sent> sent = connection.take();
    const auto packets = test::framePackets(sent);
    return packets.empty() ? 0 : packets[0]->datagram.frame.nPacketNo;
}

TEST(RemoteClean, BothSidesGoOnFromAQuarterOfTheNumbersAhead) {
    SendConnection client(SendConnection::kClient);
    SendConnection server;
    // A number near the top of the 16-bit range, so that the jump ahead has to wrap round.
    client.receive().m_clientAVAckPacketNo = 65000;
    queueFrames(server, 4);
    server.sendCall(3000);  // some sent, some still queued
    server.take();

    // The last argument, 1, makes the clean reach the peer as well, so the call waits for an
    // answer.
    Waiting clean([&] { return avClientCleanBufNew(client.conn(), 1, 1, 1); });
    ASSERT_TRUE(queued(client));
    const std::vector<Inner> request = innerSent(client);
    ASSERT_EQ(request.size(), 1U);
    EXPECT_EQ(request[0].type, OPCODE_AV_CLEAN_BUFFER);
    EXPECT_EQ(request[0].body.nSerial, 1);
    // A quarter of the 65536 numbers is 16384: 65000 + 16384 = 81384, and less 65536 that is
    // 15848.
    EXPECT_EQ(request[0].body.nPacketNo, 15848);

    EXPECT_EQ(deliver(server, request[0]), 0);
    // The server drops both kinds of packets, those already sent and those still waiting.
    EXPECT_EQ(qova_packet_FifoCount(server.info().m_pSBlockFIFOAVFrame), 0U);
    const std::vector<Inner> answer = innerSent(server);
    ASSERT_EQ(answer.size(), 1U);
    EXPECT_EQ(answer[0].type, OPCODE_AV_CLEAN_BUFFER_ACK);
    EXPECT_EQ(answer[0].body.nPacketNo, 15848);
    EXPECT_EQ(answer[0].body.nFrmNo, server.send().m_sendAVFrmNo);

    // The same request again, as a repeated message would bring it, changes nothing.
    queueFrames(server, 1);
    // The new frame was queued after the first clean. Had the repeated request been carried out,
    // it would have thrown away that frame too. It is known by its serial, and its two packets
    // stay queued.
    EXPECT_EQ(deliver(server, request[0]), -1);
    EXPECT_EQ(qova_packet_FifoCount(server.info().m_pSBlockFIFOAVFrame), 2U);
    // The agreed number 15848 counts as used, so the first packet after the clean is the one that
    // follows it.
    EXPECT_EQ(firstPacketNoSent(server), 15849);

    EXPECT_EQ(deliver(client, answer[0]), 0);
    EXPECT_EQ(clean.result(), 0);
    EXPECT_EQ(client.receive().m_clientAckPacketNo, 15848);
    // The flag for a running remote clean is down again, which lets a later clean start.
    EXPECT_EQ(client.receive().m_cCleanRemoteBuffer.load(), 0);
}

/// Frames held on the client as the receive engine keeps them: frame f of two packets numbered 2f and
/// 2f + 1, its per-kind number f + 100.
void holdFrames(std::initializer_list<uint32_t> frames, packet_fifo_t* queue) {
    // For frame 10 this makes packets 20 and 21 with the per-kind number 110. The tests' expected
    // numbers all follow from this rule.
    for (uint32_t frmNo : frames) {
        for (uint16_t pos = 0; pos < 2; ++pos) {
            // The record travels with the packet as its extra data. Its `nFrmNo` holds the packet
            // number here, while the frame number is set on the entry itself below.
            const AVRecvPacketInfo record{.nPacketType = PACKET_VIDEO_P,
                                          .nSequenceCount = 2,
                                          .nFrmNo = 2 * frmNo + pos,
                                          .nAVFrmNo = frmNo + 100};
            packet_t* entry = qova_packet_Alloc("0123456789", 10, &record, sizeof(record), 0);
            // The queue finds and orders packets by these two fields, so they must be set before
            // the put.
            entry->i_frmNo = frmNo;
            entry->i_pos = pos;
            ASSERT_NE(qova_packet_FifoPut(queue, entry), 0U);
        }
    }
}

TEST(RemoteClean, GoesOnFromTheLastPacketOfTheFramesItDrops) {
    SendConnection client(SendConnection::kClient);
    // Frame 9 counts as the last one received, which makes the held frame 10 the next in order.
    client.receive().m_recvAVFrmNo = 9;
    holdFrames({10, 11}, client.receive().m_pCBlockFIFOAVFrame);
    Waiting clean([&] { return avClientCleanBufNew(client.conn(), 1, 1, 1); });
    ASSERT_TRUE(queued(client));
    const std::vector<Inner> request = innerSent(client);
    ASSERT_EQ(request.size(), 1U);
    // Frame 11 ends with packet 2 * 11 + 1 = 23, and the jump of 16384 is counted from there,
    // giving 16407.
    EXPECT_EQ(request[0].body.nPacketNo, 23 + 0x4000);
    EXPECT_EQ(qova_packet_FifoCount(client.receive().m_pCBlockFIFOAVFrame), 0U);
    // The dropped frames count as received: 11 for the stream and 11 + 100 = 111 for video.
    // Otherwise the client would go on waiting for frames that it threw away itself.
    EXPECT_EQ(client.receive().m_recvAVFrmNo, 11U);
    EXPECT_EQ(client.receive().m_recvVFrmNo, 111U);
    // No server is needed: the answer repeats the request's body, and with it the serial that the
    // waiting call looks for.
    EXPECT_EQ(deliver(client, {OPCODE_AV_CLEAN_BUFFER_ACK, request[0].body}), 0);
    EXPECT_EQ(clean.result(), 0);
}

TEST(LocalClean, OfBothMediaDropsAllButTheNewestFrame) {
    SendConnection client(SendConnection::kClient);
    client.receive().m_recvAVFrmNo = 9;
    holdFrames({10, 11, 12}, client.receive().m_pCBlockFIFOAVFrame);
    // The last argument, 0, keeps the clean on this side, so the call returns without a peer.
    EXPECT_EQ(avClientCleanBufNew(client.conn(), 1, 1, 0), 0);
    EXPECT_EQ(qova_packet_FifoGetFrmCount(client.receive().m_pCBlockFIFOAVFrame), 1U);
    EXPECT_EQ(qova_packet_FifoGetMinFrmNo(client.receive().m_pCBlockFIFOAVFrame), 12U);
    // Everything before the kept frame 12 counts as received and as read by the user, so 12 is the
    // next frame to come out.
    EXPECT_EQ(client.receive().m_recvAVFrmNo, 11U);
    EXPECT_EQ(client.receive().m_usrRecvAVFrmNo, 11U);
    // Frame 12 starts with packet 24, so the acknowledgement stops at 23 and the kept frame's own
    // packets are not yet counted.
    EXPECT_EQ(client.receive().m_clientAVAckPacketNo.load(), 23) << "just before the newest frame";
    EXPECT_TRUE(innerSent(client).empty());
}

TEST(LocalClean, OfAudioAloneEmptiesOnlyTheAudioQueue) {
    SendConnection client(SendConnection::kClient);
    holdFrames({10, 11}, client.receive().m_pCBlockFIFOAVFrame);
    holdFrames({10, 11}, client.receive().m_pCBlockFIFORecvAFrame);
    holdFrames({10}, client.receive().m_pCBlockFIFORecvVFrame);
    // Video 0, audio 1. The common queue and the video queue have to stay as they are.
    EXPECT_EQ(avClientCleanBufNew(client.conn(), 0, 1, 0), 0);
    EXPECT_EQ(qova_packet_FifoGetFrmCount(client.receive().m_pCBlockFIFOAVFrame), 2U);
    EXPECT_EQ(qova_packet_FifoCount(client.receive().m_pCBlockFIFORecvAFrame), 0U);
    // This counts packets, not frames: the one video frame held has two.
    EXPECT_EQ(qova_packet_FifoCount(client.receive().m_pCBlockFIFORecvVFrame), 2U);
}

TEST(ServerReset, TheClientSkipsToItsNumberAndStillWaitsForLaterLosses) {
    SendConnection client(SendConnection::kClient);
    SendConnection server;
    queueFrames(server, 3);
    // The limit lets only part of the three frames out, so the reset meets packets in both states.
    server.sendCall(2200);
    server.take();
    // The last packet number used. The reset names it as the point up to which the client shall
    // stop waiting.
    const uint16_t resetAt = server.send().m_packetNo;

    // The client misses one packet before the reset point and one after it.
    client.receive().m_clientRecvPacketNo = static_cast<uint16_t>(resetAt + 6);
    client.receive().m_clientLostPacketNo = static_cast<uint16_t>(resetAt - 2);
    for (const uint16_t missing : {static_cast<uint16_t>(resetAt - 2), static_cast<uint16_t>(resetAt + 5)}) {
        packet_t* entry = qova_packet_Alloc(&missing, sizeof(missing), nullptr, 0, 0);
        // In the list of lost packets an entry's frame number field holds the number of the
        // missing packet.
        entry->i_frmNo = missing;
        qova_packet_FifoPut(client.receive().m_pCBlockFIFOLostPacket, entry);
    }

    Waiting reset([&] { return _avNewServResetBuffer(server.conn(), 2, 0); });
    ASSERT_TRUE(queued(server));
    const std::vector<Inner> request = innerSent(server);
    ASSERT_EQ(request.size(), 1U);
    EXPECT_EQ(request[0].type, OPCODE_AV_RESET_BUFFER_1);
    EXPECT_EQ(request[0].body.nPacketNo, resetAt);
    EXPECT_EQ(qova_packet_FifoCount(server.info().m_pSBlockFIFOAVFrame), 0U);
    // The first reset is still waiting for its answer, so a second one is turned away at once and
    // sends nothing.
    EXPECT_EQ(_avNewServResetBuffer(server.conn(), 2, 0), AV_ER_CLEAN_BUFFER_RUNNING);

    EXPECT_EQ(deliver(client, request[0]), 0);
    EXPECT_EQ(deliver(client, request[0]), -1) << "repeated";
    // The loss at `resetAt - 2` is forgiven, and the oldest one still awaited is now `resetAt +
    // 5`. Clearing the whole list would lose sight of a packet that the server will still send.
    EXPECT_EQ(client.receive().m_clientLostPacketNo, static_cast<uint16_t>(resetAt + 5));
    EXPECT_EQ(qova_packet_FifoCount(client.receive().m_pCBlockFIFOLostPacket), 1U);
    EXPECT_EQ(client.receive().m_clientAckPacketNo, resetAt);
    const std::vector<Inner> answer = innerSent(client);
    ASSERT_EQ(answer.size(), 1U);
    EXPECT_EQ(answer[0].type, OPCODE_AV_RESET_BUFFER_1_ACK);
    // An answer counts only with the serial of the reset that is running. One with another serial
    // must leave the call waiting, or it would end on an answer to something else.
    EXPECT_EQ(deliver(server, Inner{answer[0].type, {.nSerial = 7}}), -1) << "another serial";
    EXPECT_EQ(deliver(server, answer[0]), 0);
    EXPECT_EQ(reset.result(), 0);

    queueFrames(server, 1);
    // The server goes on with the number after the reset point, which is the one that the client
    // now expects.
    EXPECT_EQ(firstPacketNoSent(server), static_cast<uint16_t>(resetAt + 1));
}

/// Runs a call that waits for the peer, carries its request across and the answer back, and then ends the
/// session at once, as the read thread notes it: what the call answers.
template <class Call>
int32_t answeredThenClosed(Call call, SendConnection& asking, SendConnection& answering) {
    Waiting waiting(call);
    EXPECT_TRUE(queued(asking));
    const std::vector<Inner> request = innerSent(asking);
    EXPECT_EQ(request.size(), 1U);
    // `at(0)` throws when no message was sent, where plain indexing would read past the end.
    EXPECT_EQ(deliver(answering, request.at(0)), 0);
    const std::vector<Inner> answer = innerSent(answering);
    EXPECT_EQ(answer.size(), 1U);
    {
        // Held over both steps, so that the waiting call cannot run between the answer and the end
        // of the session. `deliver` takes the same lock again, which works only because one thread
        // may hold it twice.
        const pelx::Lock lock(asking.conn()->avConnLock);
        EXPECT_EQ(deliver(asking, answer.at(0)), 0);
        asking.info().m_bExit = 1;
    }
    return waiting.result();
}

// A peer that answers and closes at once: at its next look the waiting call meets the session's end
// first, and tells it, unlike the IO-control send, whose message the answer shows delivered.
TEST(CleanAndReset, TellASessionThatEndedEvenWhenTheAnswerCameBefore) {
    SendConnection client(SendConnection::kClient);
    SendConnection server;
    EXPECT_EQ(answeredThenClosed([&] { return avClientCleanBufNew(client.conn(), 1, 1, 1); }, client, server),
              AV_ER_SESSION_CLOSE_BY_REMOTE);
    // The roles are swapped, since a reset is asked for by the server. The client's session is
    // already marked as ended, but it still answers here.
    EXPECT_EQ(answeredThenClosed([&] { return _avNewServResetBuffer(server.conn(), 2, 0); }, server, client),
              AV_ER_SESSION_CLOSE_BY_REMOTE);
}

// The peer takes IO frames strictly in order, and the IO-control send that waits sees its message through
// only once an acknowledgement reaches the newest IO packet number: a message that could not be queued
// gives both numbers back.
TEST(ServerReset, ThatCannotBeQueuedGivesItsIoNumbersBack) {
    SendConnection client(SendConnection::kClient);
    SendConnection server;
    // This send waits on its own thread for the acknowledgement of its packet, the first IO packet
    // with number 0.
    auto sent = std::async(std::launch::async, [&] {
        return avSendIOCtrlFrame(server.conn(), 0x1FF, "0123456789", 10, OPCODE_AV_IOCTRL_USER);
    });
    ASSERT_TRUE(queued(server));
    {
        // Without its queue the reset's packet finds no place.
        const pelx::Lock lock(server.conn()->avConnLock);
        // The lock keeps the sending thread from meeting the missing queue, and the queue is put
        // back before the lock goes.
        packet_fifo_t* ioFrames = std::exchange(server.info().m_pSBlockFIFOIOFrame, nullptr);
        EXPECT_EQ(_avNewServResetBuffer(server.conn(), 2, 0), AV_ER_MEM_INSUFF);
        server.info().m_pSBlockFIFOIOFrame = ioFrames;
    }
    server.sendCall();
    server.take();
    // Acknowledges IO packet 0 and no more. Had the failed reset kept its number, the newest would
    // be 1, and the waiting send would not see itself through.
    server.acknowledge(0xFFFF, 0xFFFF, {}, 0);
    // If the send is still waiting, it is told to leave, so that `get()` below reports a failure
    // and does not hang.
    if (sent.wait_for(test::kPatience) != std::future_status::ready) avSendIOCtrlExitFrame(server.conn());
    ASSERT_EQ(sent.get(), 0);

    Waiting reset([&] { return _avNewServResetBuffer(server.conn(), 2, 0); });
    ASSERT_TRUE(queued(server));
    server.sendCall();
    const std::vector<test::Sent> packets = server.take();
    const auto request = test::framePackets(packets);
    ASSERT_EQ(request.size(), 1U);
    // The user's message had frame 0 and packet 0, so the reset that does get queued must have 1
    // and 1. `innerSent` does not keep these numbers, hence the reading by hand.
    EXPECT_EQ(request[0]->datagram.frame.nFrmNo, 1U);
    EXPECT_EQ(request[0]->datagram.frame.nPacketNo, 1);
    Inner message;
    std::memcpy(&message.type, request[0]->datagram.payload.data(), 4);
    std::memcpy(&message.body, request[0]->datagram.payload.data() + 4, sizeof(message.body));
    EXPECT_EQ(deliver(client, message), 0);
    const std::vector<Inner> answer = innerSent(client);
    ASSERT_EQ(answer.size(), 1U);
    EXPECT_EQ(deliver(server, answer[0]), 0);
    EXPECT_EQ(reset.result(), 0);
}

TEST(ServerReset, GivesUpAfterItsTimeWithoutAnAnswer) {
    SendConnection server;
    const auto start = std::chrono::steady_clock::now();
    // The last argument is the time to wait in milliseconds.
    EXPECT_EQ(_avNewServResetBuffer(server.conn(), 0, 100), AV_ER_TIMEOUT);
    EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(100));
    // The mark of a running reset is taken down on a timeout too, otherwise each later reset would
    // be refused as running.
    EXPECT_EQ(server.send().m_sResetRemoteBuffer.load(), 0);
}

TEST(CleanResetMessages, OfTheOtherRoleOrTooShortAreIgnored) {
    SendConnection client(SendConnection::kClient);
    SendConnection server;
    // The same body goes into all four calls, so the type, the role or the size is the one reason
    // for each refusal.
    const st_CleanBufNew body{.nSerial = 3, .nPacketNo = 100};
    const auto* bytes = reinterpret_cast<const uint8_t*>(&body);
    const pelx::Lock clientLock(client.conn()->avConnLock);
    const pelx::Lock serverLock(server.conn()->avConnLock);
    EXPECT_EQ(_avDoCleanResetInnerIO(client.conn(), OPCODE_AV_CLEAN_BUFFER, bytes, sizeof(body)), -1);
    EXPECT_EQ(_avDoCleanResetInnerIO(server.conn(), OPCODE_AV_RESET_BUFFER_1, bytes, sizeof(body)), -1);
    // One byte less than the body is already too short to be read.
    EXPECT_EQ(_avDoCleanResetInnerIO(server.conn(), OPCODE_AV_CLEAN_BUFFER, bytes, sizeof(body) - 1), -1);
    EXPECT_EQ(_avDoCleanResetInnerIO(server.conn(), OPCODE_AV_REQUEST_JSON, bytes, sizeof(body)), -1);
    // An ignored message leaves no serial behind. If it did, a valid message with serial 3 would
    // later be taken for a repeated one.
    EXPECT_EQ(server.send().m_sCleanBufSerial, 0);
    EXPECT_EQ(client.send().m_cResetBufSerial, 0);
}

TEST(CleanResetMessages, APeerThatAcknowledgesNothingCannotQueueAnswersWithoutEnd) {
    SendConnection server;
    const pelx::Lock lock(server.conn()->avConnLock);
    // Each request has a new serial, so none is dismissed as repeated and each would earn an
    // answer of its own. The count stays below 65536, so no serial comes twice.
    for (uint16_t serial = 1; serial <= 20000; ++serial) {
        const st_CleanBufNew body{.nSerial = serial, .nPacketNo = 100};
        _avDoCleanResetInnerIO(server.conn(), OPCODE_AV_CLEAN_BUFFER, reinterpret_cast<const uint8_t*>(&body),
                               sizeof(body));
    }
    const uint32_t queued = qova_packet_FifoCount(server.info().m_pSBlockFIFOIOFrame);
    EXPECT_EQ(queued, kMaxIoQueuedPackets);
    // Those refused took no number: the peer sees no gap in the frames, nor in the packets.
    EXPECT_EQ(server.send().m_sendIOFrmNo, queued - 1);
    EXPECT_EQ(server.send().m_IOPacketNo, queued);
    // The application's own message is still taken.
    EXPECT_EQ(avPutDataToIOFrameFifo(&server.info(), 0x1FF, nullptr, 0, queued, OPCODE_AV_IOCTRL_USER,
                                     nullptr, nullptr),
              0);
}

TEST(ServerReset, IsRefusedToAClientThatDoesNotTakeIt) {
    SendConnection server;
    queueFrames(server, 1);
    // Without any ability noted for the peer, the reset is refused before anything changes: no
    // message is queued, and the two packets of the media frame stay.
    server.info().m_opRemoteAbility = {};
    EXPECT_EQ(_avServResetBuffer(server.conn(), 0, 100), kAvErNoPermissionForRole);
    EXPECT_EQ(qova_packet_FifoCount(server.info().m_pSBlockFIFOIOFrame), 0U);
    EXPECT_EQ(qova_packet_FifoCount(server.info().m_pSBlockFIFOAVFrame), 2U);
}

TEST(CleanAndReset, OfTheOtherRoleAreRefusedAtOnceSinceNoPeerWouldAnswer) {
    SendConnection client(SendConnection::kClient);
    SendConnection server;
    Waiting reset([&] { return _avServResetBuffer(client.conn(), 0, 0); });
    Waiting clean([&] { return avClientCleanBufNew(server.conn(), 1, 1, 1); });
    // The wait has a limit, so a call that was not refused shows up as a failure and not as a test
    // that never ends.
    const bool answered = test::eventually([&] {
        return client.send().m_sResetRemoteBuffer.load() == 0 && server.receive().m_cCleanRemoteBuffer == 0 &&
               reset.done() && clean.done();
    });
    EXPECT_TRUE(answered);
    // The two `Waiting` objects join their threads when destroyed. The stop flags are set first
    // and the waiters woken after, so that they find the flags when they look.
    if (!answered) {  // end the waits for good
        client.info().force_stop_client = 2;
        server.info().force_stop_server = 2;
        avWakeSendWaiters(client.conn());
        avWakeSendWaiters(server.conn());
    }
    EXPECT_EQ(reset.result(), kAvErNoPermissionForRole);
    EXPECT_EQ(clean.result(), kAvErNoPermissionForRole);
    EXPECT_EQ(qova_packet_FifoCount(client.info().m_pSBlockFIFOIOFrame), 0U);
    EXPECT_EQ(qova_packet_FifoCount(server.info().m_pSBlockFIFOIOFrame), 0U);
}

// A stop between the call's look at the connection and its own hold of the lock released the state.
TEST(CleanAndReset, OfAConnectionStoppedMeanwhileAreRefusedAndQueueNothing) {
    SendConnection client(SendConnection::kClient);
    SendConnection server;
    queueFrames(server, 1);
    // Taking the mark away by hand gives the state that such a stop leaves for the call to find.
    client.info().m_isConnected = 0;
    server.info().m_isConnected = 0;
    EXPECT_EQ(_avNewServResetBuffer(server.conn(), 0, 100), AV_ER_INVALID_ARG);
    EXPECT_EQ(avClientCleanBufNew(client.conn(), 1, 1, 0), AV_ER_INVALID_ARG);
    EXPECT_EQ(qova_packet_FifoCount(server.info().m_pSBlockFIFOIOFrame), 0U);
    // The frame's two packets are still there: the connection is checked before any queue is
    // emptied.
    EXPECT_EQ(qova_packet_FifoCount(server.info().m_pSBlockFIFOAVFrame), 2U);
}

TEST(Clean, WhileAnotherRunsIsRefused) {
    SendConnection client(SendConnection::kClient);
    // Set by hand in place of a second clean on another thread, which keeps the test free of
    // timing.
    client.send().bCleanBufferCalling = 1;
    EXPECT_EQ(avClientCleanBufNew(client.conn(), 1, 1, 1), AV_ER_CLEAN_BUFFER_RUNNING);
    // The refused call must not raise the flag of a remote clean, since no answer would come to
    // lower it.
    EXPECT_EQ(client.receive().m_cCleanRemoteBuffer.load(), 0);
}

}  // namespace
