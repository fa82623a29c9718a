// The blocking IO-control send: it ends with the acknowledgement of its last packet, with an exit, or
// with whatever ends the connection; never with success because a stop cleared the connection's state.
#include "send/ioctrl_send.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "Support/waiting.h"
#include "send/send_queues.h"
#include "send_connection.h"

namespace {

using namespace pelx::av;
using test::SendConnection;

/// One IO-control send on a thread of its own.
class WaitingSend {
public:
    // Returns once the other thread's send is marked as running and has taken a packet number. A
    // test can then acknowledge, exit or end the connection without doing so before the send has
    // begun.
    WaitingSend(SendConnection& connection, int32_t size) : connection_(connection), data_(size, 'x') {
        // Read before the thread starts, or the number might already have moved and the wait below
        // would see no change.
        const uint16_t before = connection.send().m_IOPacketNo;
        // Started in the body and not in the initialiser list: result_ and done_ are declared
        // after thread_, and the thread must not store into them before they are constructed.
        thread_ = std::thread([this] {
            result_ = avSendIOCtrlFrame(connection_.conn(), 0x1FF, data_.data(),
                                        static_cast<int32_t>(data_.size()), OPCODE_AV_IOCTRL_USER);
            done_ = true;
        });
        EXPECT_TRUE(test::eventually([&] {
            const pelx::Lock lock(connection.conn()->avConnLock);
            return connection.send().bSendIoCtrlCalling != 0 && connection.send().m_IOPacketNo != before;
        }));
    }
    // Joins when the test did not ask for the result, because destroying a joinable std::thread
    // ends the program. The join blocks until the send returns, so whatever ends the send must
    // happen before this.
    ~WaitingSend() {
        if (thread_.joinable()) thread_.join();
    }

    // Waits for the send to return. Call it once: a second join on the same thread throws.
    int32_t result() {
        thread_.join();
        return result_;
    }
    bool done() const { return done_; }

private:
    SendConnection& connection_;
    std::vector<char> data_;
    std::thread thread_;
    // Starts at 1, so that a value that was not stored cannot pass for success, which is 0.
    std::atomic<int32_t> result_{1};
    std::atomic<bool> done_{false};
};

TEST(IoControlSend, EndsWhenItsLastPacketIsAcknowledgedAndRefusesASecondMeanwhile) {
    SendConnection server;
    WaitingSend waiting(server, 2000);
    // The test stands in for the send thread, so the queued packets are written only by this call.
    server.sendCall();
    EXPECT_EQ(test::framePackets(server.take()).size(), 2U);
    EXPECT_EQ(avSendIOCtrlFrame(server.conn(), 1, "a", 1, OPCODE_AV_IOCTRL_USER), AV_ER_IOCTRL_SEND_BUSY);
    // 0xFFFF is the number before packet 0, so no frame packet is acknowledged. Only the IO number
    // counts: the 2000 bytes went as packets 0 and 1, and 1 is the last.
    server.acknowledge(0xFFFF, 0xFFFF, {}, 1);
    EXPECT_EQ(waiting.result(), 0);
    EXPECT_EQ(qova_packet_FifoCount(server.info().m_pSBlockFIFOIONonAcked), 0U);
}

TEST(IoControlSend, AnExitEndsTheWaitAndTellsThePeerWhichPacketsToForget) {
    SendConnection server;
    WaitingSend waiting(server, 1500);
    server.sendCall();
    ASSERT_EQ(test::framePackets(server.take()).size(), 2U);
    EXPECT_EQ(avSendIOCtrlExitFrame(server.conn()), 0);
    EXPECT_EQ(waiting.result(), AV_ER_IOCTRL_SEND_EXITED);
    EXPECT_EQ(qova_packet_FifoCount(server.info().m_pSBlockFIFOIONonAcked), 0U) << "not resent";

    // The exit is a packet too, and it goes out with the next send call.
    server.sendCall();
    const std::vector<test::Sent> sent = server.take();
    const auto packets = test::framePackets(sent);
    ASSERT_EQ(packets.size(), 1U);
    const Datagram& exit = packets[0]->datagram;
    EXPECT_EQ(exit.head.flags, OPCODE_AV_IOCTRL_EXIT);
    // The 1500 bytes went as packets 0 and 1 of IO frame 0. Both the exit's frame head and its
    // body name frame 0 and packet 1, the last one to forget.
    EXPECT_EQ(exit.frame.nPacketNo, 1);
    EXPECT_EQ(exit.frame.nFrmNo, 0U);
    ASSERT_EQ(exit.payload.size(), 4 + sizeof(IOCtrlExit));
    IOCtrlExit body{};
    // The body begins 4 bytes into the payload. It is copied out because that position need not be
    // aligned for the struct.
    std::memcpy(&body, exit.payload.data() + 4, sizeof(body));
    EXPECT_EQ(body.nFrmNo, 0U);
    EXPECT_EQ(body.nPacketNo, 1);
}

TEST(IoControlSend, AnExitThatCameWithTheAnswerDoesNotCancelTheNextSend) {
    SendConnection server;
    {
        WaitingSend first(server, 10);
        // Holds the waiting send off until both the exit and the acknowledgement are in, so that
        // it finds them together. The calls below take the same lock again on this thread, so it
        // has to be re-entrant. Being declared after the send, it is released before the send's
        // destructor joins; the other way round, the join would wait forever.
        const pelx::Lock lock(server.conn()->avConnLock);
        EXPECT_EQ(avSendIOCtrlExitFrame(server.conn()), 0);
        server.acknowledge(0xFFFF, 0xFFFF, {}, 0);
    }
    WaitingSend second(server, 10);
    server.sendCall();
    // Packet numbers run on across sends: the first send used 0, so this one is 1. Had the earlier
    // exit been left standing, the result would be AV_ER_IOCTRL_SEND_EXITED.
    server.acknowledge(0xFFFF, 0xFFFF, {}, 1);
    EXPECT_EQ(second.result(), 0);
    EXPECT_EQ(avSendIOCtrlExitFrame(server.conn()), 0) << "nothing waits";
}

// The name becomes part of the test's name, so it must be unique and made of letters and digits.
// The cause is a plain function pointer, so its lambda can capture nothing.
struct EndCase {
    const char* name;
    void (*end)(AVInfo_t& state);
    int32_t result;
};

class IoControlSendEnd : public ::testing::TestWithParam<EndCase> {};

TEST_P(IoControlSendEnd, IsTheCodeOfWhatEndedTheConnection) {
    SendConnection server;
    WaitingSend waiting(server, 10);
    {
        // The cause is set and the waiters are woken under one lock, so the send cannot look at a
        // half-changed state, such as a cleared result without its stop.
        const pelx::Lock lock(server.conn()->avConnLock);
        GetParam().end(server.info());
        avWakeSendWaiters(server.conn());
    }
    EXPECT_EQ(waiting.result(), GetParam().result);
}

INSTANTIATE_TEST_SUITE_P(
    Causes, IoControlSendEnd,
    ::testing::Values(
        EndCase{"ClosedByPeer", [](AVInfo_t& state) { state.m_bExit = 1; }, AV_ER_SESSION_CLOSE_BY_REMOTE},
        EndCase{"PeerSilent", [](AVInfo_t& state) { state.m_bAbortedSess = 1; },
                AV_ER_REMOTE_TIMEOUT_DISCONNECT},
        EndCase{"InvalidSession", [](AVInfo_t& state) { state.m_bInvalidSID = 1; }, AV_ER_INVALID_SID},
        EndCase{"ClientStopped", [](AVInfo_t& state) { state.force_stop_client = AV_STOP_BY_USER; },
                AV_ER_CLIENT_FORCE_STOPPED},
        // A stop releases the state, which clears the waiting result: that is no answer.
        EndCase{"StoppedAndReleased",
                [](AVInfo_t& state) {
                    // With the result at 0 and the session number at -1, the send must still
                    // report the stop, and neither success nor an invalid session.
                    state.force_stop_server = AV_STOP_BY_SDK;
                    state.m_retIOCtrlResult = 0;
                    state.m_nSID = -1;
                },
                AV_ER_SERVER_FORCE_STOPPED}),
    [](const ::testing::TestParamInfo<EndCase>& param) { return std::string(param.param.name); });

// A peer that acknowledges and closes at once: the read thread takes the acknowledgement and, at its next
// read, meets the session's end, before the waiting send looks. The message was delivered all the same.
TEST(IoControlSend, AnAcknowledgementThatCameWinsOverTheSessionsEndAfterIt) {
    // Each row points to the flag that marks one kind of end, so one loop can raise them in turn
    // on a fresh connection.
    const struct {
        const char* name;
        std::atomic<int8_t> AVInfo_t::*ended;
    } ends[] = {{"closed by the peer", &AVInfo_t::m_bExit},
                {"peer silent", &AVInfo_t::m_bAbortedSess},
                {"invalid session", &AVInfo_t::m_bInvalidSID}};
    for (const auto& end : ends) {
        SCOPED_TRACE(end.name);
        SendConnection server;
        WaitingSend waiting(server, 10);
        server.sendCall();
        {
            // One lock over both steps keeps the send from looking in between. It finds the
            // acknowledgement and the end together and must choose the first.
            const pelx::Lock lock(server.conn()->avConnLock);
            server.acknowledge(0xFFFF, 0xFFFF, {}, 0);
            server.info().*end.ended = 1;
        }
        EXPECT_EQ(waiting.result(), 0);
    }
}

TEST(IoControlSend, IsRefusedDuringACleanAndOnAClosedChannel) {
    SendConnection client(SendConnection::kClient);
    // These refusals come back at once, so the calls can run on the test's own thread. The flag is
    // lowered again before the channel cases, so that each refusal has a single cause.
    client.send().bCleanBufferCalling = 1;
    EXPECT_EQ(avSendIOCtrlFrame(client.conn(), 1, "a", 1, OPCODE_AV_IOCTRL_USER), AV_ER_CLEAN_BUFFER_RUNNING);
    client.send().bCleanBufferCalling = 0;
    client.info().ePELXChannelStatus = PELX_SESSION_CLOSE;
    EXPECT_EQ(avSendIOCtrlFrame(client.conn(), 1, "a", 1, OPCODE_AV_IOCTRL_USER),
              AV_ER_CHANNEL_SESSION_CLOSED);
    client.info().ePELXChannelStatus = PELX_DEINITIALIZED;
    EXPECT_EQ(avSendIOCtrlFrame(client.conn(), 1, "a", 1, OPCODE_AV_IOCTRL_USER), AV_ER_PELX_DEINITIALIZED);
    EXPECT_EQ(qova_packet_FifoCount(client.info().m_pSBlockFIFOIOFrame), 0U);
    // A refused send uses up no frame number, so the next accepted one would still be the first.
    EXPECT_EQ(client.send().m_sendIOFrmNo, kNoFrameYet);
}

}  // namespace
