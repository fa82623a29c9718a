/*
 * Runs the read thread on a connection whose test channel plays queued reads, and checks what ends
 * the thread and what it leaves on the connection. Each test runs as a server and as a client. The
 * fixture's destructor stops and joins a thread that a test leaves running.
 */
#include <gtest/gtest.h>

#include "Inner/av_session/connection_fixture.h"
#include "core_internal.h"
#include "session/read_thread.h"

// The module's own start and end, which the close callback looks at.
extern "C" int32_t avInitialize(int32_t nMaxNumAllowed);
extern "C" int32_t avDeInitialize(void);

namespace {

using namespace pelx::av;
using namespace test;

// The parameter is the connection's role: 1 for a server, 0 for a client.
class ReadThread : public testing::TestWithParam<int32_t> {
protected:
    ~ReadThread() override { end(); }

    AVConn& conn() { return *av_.conn; }

    void start() { ASSERT_TRUE(startReadThread(&conn())); }
    bool running() { return conn().bReadThreadRunning.load() != 0; }
    /// Joins it once it says so, as the wait of a stop does.
    [[nodiscard]] bool ended() {
        // Waits on the flag with a time limit before joining, so a thread that never ends fails
        // the test instead of hanging it in join.
        if (!eventually([&] { return !running(); })) return false;
        conn().readThread.join();
        return true;
    }
    /// Ends the thread as a stop does, if it still runs.
    void end() {
        avConnectionLock(&conn());
        // Both roles' flags are set, so one path stops either kind of connection. The lock is let
        // go before the wait, so a read thread that needs it can still reach its end.
        conn().avInfo.force_stop_server.fetch_or(AV_STOP_BY_USER);
        conn().avInfo.force_stop_client.fetch_or(AV_STOP_BY_USER);
        avConnectionUnlock(&conn());
        EXPECT_TRUE(ended());
    }

    AvConnectionOnSession av_{GetParam()};
};

TEST_P(ReadThread, SessionErrorsEndItAndLeaveTheirMark) {
    struct Case {
        int32_t error;
        std::atomic<int8_t> AvGeneralState::*mark;
    };
    const Case cases[] = {{PELX_ER_SESSION_CLOSE_BY_REMOTE, &AvGeneralState::m_bExit},
                          {PELX_ER_REMOTE_TIMEOUT_DISCONNECT, &AvGeneralState::m_bAbortedSess},
                          {PELX_ER_INVALID_SID, &AvGeneralState::m_bInvalidSID}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.error);
        // The timeout and the -17 must be read past: the drained queue below shows that the thread
        // got as far as the third entry.
        av_.channel.queue(PELX_ER_TIMEOUT);
        av_.channel.queue(-17);  // any other failure is logged and read past
        av_.channel.queue(c.error);
        start();
        ASSERT_TRUE(ended());
        EXPECT_TRUE(av_.channel.drained());
        EXPECT_EQ((conn().avInfo.*c.mark).load(), 1);
        (conn().avInfo.*c.mark) = 0;
    }
}

TEST_P(ReadThread, TheCloseCallbackEndsItBeforeTheSidCarriesAnotherSession) {
    LogCapture log;
    ASSERT_EQ(avInitialize(1), 1);
    start();
    // A call for another channel changes nothing.
    avConnChannelCloseCB(av_.session.sid, AvConnectionOnSession::kChannel + 1, PELX_SESSION_CLOSE, &conn());
    EXPECT_TRUE(log.waitFor("avConnChannelCloseCB with unknown SID"));
    EXPECT_TRUE(running());

    PELX_Session_Set_CloseCb_With_Arg(av_.session.sid, AvConnectionOnSession::kChannel, avConnChannelCloseCB,
                                      pelx::kCallerTag, &conn());
    PELX_Session_Close(av_.session.sid);
    // Read right after the close without waiting: the callback has run by the time the close
    // returns.
    EXPECT_EQ(conn().avInfo.ePELXChannelStatus.load(), PELX_SESSION_CLOSE);
    EXPECT_TRUE(ended());
    EXPECT_TRUE(
        log.contains("PELX session closed, but av channel [" + std::to_string(av_.session.sid) + "][2]"));
    EXPECT_EQ(avDeInitialize(), 0);
}

// No close callback is registered here, so the thread has to notice by itself that its session is
// gone.
TEST_P(ReadThread, ASessionThatIsGoneEndsItWithoutItsCallback) {
    start();
    PELX_Session_Close(av_.session.sid);
    EXPECT_TRUE(ended());
}

TEST_P(ReadThread, DtlsDataOnAPlainChannelEndsAClientAndIsAnsweredInPlainByAServer) {
    const bool server = GetParam() == 1;
    // A client ends without writing anything; a server answers each of the two and reads on.
    for (int i = 0; i < 2; ++i) av_.channel.queue(AV_ER_INTERNAL_GET_DTLS_DATA);
    start();
    if (!server) {
        ASSERT_TRUE(ended());
        EXPECT_EQ(conn().avInfo.m_bUnexpectedDtlsData.load(), 1);
        EXPECT_TRUE(av_.channel.written().empty());
        return;
    }
    ASSERT_TRUE(eventually([&] { return av_.channel.written().size() == 2; }));
    EXPECT_EQ(av_.channel.written()[0], "recv dtls data!");
    EXPECT_TRUE(running());
    EXPECT_EQ(conn().avInfo.m_bUnexpectedDtlsData.load(), 0);
}

TEST_P(ReadThread, ReadsThatFindNothingWakeNoWaitingStart) {
    start();
    const uint32_t before = avProgress().notices();
    std::this_thread::sleep_for(100ms);  // the test channel finds nothing every millisecond
    EXPECT_EQ(avProgress().notices(), before);
    // Seven bytes of data, in contrast to the empty reads before, must move the count.
    av_.channel.queue(std::string(7, '\0'));
    EXPECT_TRUE(eventually([&] { return avProgress().notices() != before; }));
}

INSTANTIATE_TEST_SUITE_P(ServerAndClient, ReadThread, testing::Values(1, 0));

}  // namespace
