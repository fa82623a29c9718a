// When the session under a streaming connection goes, every call on the connection says how: the peer
// closed it, the peer fell silent, or this application closed it. A call that waits ends with the same.
#include <algorithm>
#include <future>

#include "AVAPIs/stream/stream_fixture.h"
#include "pelx/core/session.h"
#include "pelx/core/setup.h"

namespace {

using namespace test;

// Who brings the session to its end. The device's function acts on the first; the test body brings
// about the other two from the viewer's side, by cutting the link or closing its own session.
enum class Ending { PeerCloses, PeerFallsSilent, ClosedHere };

struct SessionEnd {
    const char* name;
    Ending ending;
    // The answer expected from the call already waiting, from each receive made after the end and
    // from an IO-control send.
    int32_t code;
    /// A frame send asks the session first, and a session closed here is no longer valid.
    int32_t frameSendCode;
};

class SessionEnds : public testing::TestWithParam<SessionEnd> {};

// Both sides meet at "end" once the stream has run, so the cause strikes a connection that works.
// The device then stays until "done", which keeps its process from ending early and adding a
// second cause.
TEST_P(SessionEnds, EndEveryCallWithTheReason) {
    const SessionEnd& end = GetParam();
    StreamPair pair({.link = lab::Impairment{}}, [end](int32_t av, int32_t sid, lab::Channel& test) {
        for (uint32_t n = 0; n < 50; ++n) ASSERT_EQ(sendMadeUp(av, Kind::Video, n), 0);
        test.meet("end");
        if (end.ending == Ending::PeerCloses) PELX_Session_Close(sid);
        test.meet("done");
    });
    ASSERT_GE(pair.client(), 0);
    const int32_t av = pair.client();
    // Takes all 50 frames before the end. Frames that arrived are handed out ahead of the reason,
    // so one left over would make the later avRecvFrameData2 answer a size instead of the code.
    MadeUpReceiver receiver(av);
    receiver.takeUntil(50, 0, 10s);
    ASSERT_EQ(receiver.taken(Kind::Video), 50u);

    char buffer[4096];
    // Started before the end, with a minute to wait, so that the end and not the time-out finishes
    // it. It holds buffer by reference: nothing else may use buffer until get() has returned.
    auto waiting = std::async(std::launch::async, [&] {
        uint32_t type = 0;
        return avRecvIOCtrl(av, &type, buffer, sizeof buffer, 60000);
    });
    pair.device().meet("end");
    switch (end.ending) {
        case Ending::PeerCloses:
            break;
        case Ending::PeerFallsSilent:
            // Two seconds of silence are enough to end the session here. The device's process
            // lives on, merely unheard.
            PELX_Setup_Session_Alive_Timeout(2);
            pair.link().set({.loss = 1});
            break;
        case Ending::ClosedHere:
            PELX_Session_Close(pair.sid());
            break;
    }
    // Blocks until the end is known on this side, so the calls below can expect their codes at
    // once.
    EXPECT_EQ(waiting.get(), end.code);

    char frame[4096];
    char info[64];
    uint32_t index = 0;
    uint32_t type = 0;
    EXPECT_EQ(avRecvFrameData2(av, frame, sizeof frame, nullptr, nullptr, info, sizeof info, nullptr, &index),
              end.code);
    EXPECT_EQ(avRecvAudioData(av, frame, sizeof frame, info, sizeof info, &index), end.code);
    // With no time to wait, the call still gives the reason rather than a time-out.
    EXPECT_EQ(avRecvIOCtrl(av, &type, buffer, sizeof buffer, 0), end.code);
    EXPECT_EQ(avSendIOCtrl(av, 0x3000, buffer, 100), end.code);
    const std::vector<char> data = madeUpFrame(Kind::Audio, 0);
    EXPECT_EQ(avSendAudioData(av, data.data(), static_cast<int32_t>(data.size()), info, 16),
              end.frameSendCode);
    EXPECT_EQ(avSendFrameData(av, data.data(), static_cast<int32_t>(data.size()), info, 16),
              end.frameSendCode);
    pair.link().set({});
    pair.device().meet("done");
}

// A peer that has its message acknowledged may close at once: what came before the close is still read,
// and only then does the close answer.
TEST(SessionEnd, MessagesThatCameBeforeThePeerClosedAreReadFirst) {
    // Each send returns 0 only once its message is acknowledged, so both have arrived when the
    // session closes. The 4 bytes are three letters and the terminating zero, which lets the
    // reader compare strings.
    StreamPair pair({.link = lab::Impairment{}}, [](int32_t av, int32_t sid, lab::Channel& test) {
        for (const char* message : {"one", "two"}) ASSERT_EQ(avSendIOCtrl(av, 0x3000, message, 4), 0);
        PELX_Session_Close(sid);
        test.meet("closed");
    });
    ASSERT_GE(pair.client(), 0);
    const int32_t av = pair.client();
    // Waits for the close to be known here before reading anything; otherwise the reads could
    // succeed merely by coming before it.
    ASSERT_TRUE(
        eventually([&] { return PELX_Check_Session_Status(pair.sid()) == PELX_ER_SESSION_CLOSE_BY_REMOTE; }));
    for (const char* expected : {"one", "two"}) {
        char buffer[16]{};
        uint32_t type = 0;
        EXPECT_EQ(avRecvIOCtrl(av, &type, buffer, sizeof buffer, 1000), 4);
        EXPECT_EQ(type, 0x3000U);
        EXPECT_STREQ(buffer, expected);
    }
    char buffer[16];
    uint32_t type = 0;
    // Asked twice, with and without a wait: the reason stays once the messages are used up.
    EXPECT_EQ(avRecvIOCtrl(av, &type, buffer, sizeof buffer, 1000), AV_ER_SESSION_CLOSE_BY_REMOTE);
    EXPECT_EQ(avRecvIOCtrl(av, &type, buffer, sizeof buffer, 0), AV_ER_SESSION_CLOSE_BY_REMOTE);
    pair.device().meet("closed");
}

// The same for frames: those that arrived before the peer closed are handed out before its going is told.
TEST(SessionEnd, FramesThatCameBeforeThePeerClosedAreReadFirst) {
    constexpr uint32_t kFrames = 3;
    StreamPair pair({.link = lab::Impairment{}}, [](int32_t av, int32_t sid, lab::Channel& test) {
        for (uint32_t n = 0; n < kFrames; ++n) ASSERT_EQ(sendMadeUp(av, Kind::Video, n), 0);
        // Every frame acknowledged has reached the viewer's queue.
        uint32_t unacknowledged = 1;
        // A frame send returns once the frame is queued, not when it is acknowledged, so closing
        // straight after the loop could cut frames off.
        ASSERT_TRUE(eventually(
            [&] { return avServGetResendFrmCount(av, &unacknowledged) == 0 && unacknowledged == 0; }));
        PELX_Session_Close(sid);
        test.meet("closed");
    });
    ASSERT_GE(pair.client(), 0);
    const int32_t av = pair.client();
    ASSERT_TRUE(
        eventually([&] { return PELX_Check_Session_Status(pair.sid()) == PELX_ER_SESSION_CLOSE_BY_REMOTE; }));
    char frame[4096];
    char info[64];
    uint32_t index = 0;
    for (uint32_t n = 0; n < kFrames; ++n) {
        const std::vector<char> expected = madeUpFrame(Kind::Video, n);
        EXPECT_EQ(
            avRecvFrameData2(av, frame, sizeof frame, nullptr, nullptr, info, sizeof info, nullptr, &index),
            static_cast<int32_t>(expected.size()));
        EXPECT_EQ(index, n);
        EXPECT_TRUE(std::equal(expected.begin(), expected.end(), frame));
    }
    // Indexes 0, 1 and 2 have been read, so the fourth call finds the queue empty and tells of the
    // close.
    EXPECT_EQ(avRecvFrameData2(av, frame, sizeof frame, nullptr, nullptr, info, sizeof info, nullptr, &index),
              AV_ER_SESSION_CLOSE_BY_REMOTE);
    pair.device().meet("closed");
}

// Only closedHere expects two different codes: its frame sends fail on the session id, its other
// calls on the closed channel. The names become part of the test names, so they must be unique and
// free of spaces.
INSTANTIATE_TEST_SUITE_P(
    ByCause, SessionEnds,
    testing::Values(SessionEnd{"peerCloses", Ending::PeerCloses, AV_ER_SESSION_CLOSE_BY_REMOTE,
                               AV_ER_SESSION_CLOSE_BY_REMOTE},
                    SessionEnd{"peerFallsSilent", Ending::PeerFallsSilent, AV_ER_REMOTE_TIMEOUT_DISCONNECT,
                               AV_ER_REMOTE_TIMEOUT_DISCONNECT},
                    SessionEnd{"closedHere", Ending::ClosedHere, AV_ER_CHANNEL_SESSION_CLOSED,
                               AV_ER_INVALID_SID}),
    [](const testing::TestParamInfo<SessionEnd>& each) { return std::string(each.param.name); });

}  // namespace
