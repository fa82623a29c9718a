#include <gmock/gmock.h>
#include <sys/syscall.h>

#include <filesystem>
#include <fstream>
#include <future>

#include "Support/log_capture.h"
#include "Support/waiting_call.h"
#include "Support/wired_session.h"
#include "session/read_queue.h"
#include "session/recent_ids.h"
#include "session/session_alive.h"

namespace {

using namespace pelx;
using test::eventually;
using test::WiredSession;
using testing::ElementsAre;

/// Holds the real alive task back, so that a test lets the seconds pass by itself.
class StoppedClock {
public:
    void pass(int seconds) const {
        for (int i = 0; i < seconds; ++i) _PELX_thread_Session_Alive(nullptr, 1000, 0, nullptr, false);
    }

private:
    Lock tasks_{gTaskLock};
};

/// Returns once the read has begun on this session: only then does its thread sleep with a time limit.
std::future<std::string> startWaitingRead(const WiredSession& session) {
    std::promise<std::string> thread;
    auto threadName = thread.get_future();
    auto result = std::async(std::launch::async, [&session, thread = std::move(thread)]() mutable {
        thread.set_value(std::filesystem::read_symlink("/proc/thread-self"));
        return session.read();
    });
    const std::string path = "/proc/" + threadName.get() + "/syscall";
    EXPECT_TRUE(eventually([&] {
        long call = 0;
        std::string address, operation, value, timeLimit;
        std::ifstream(path) >> call >> address >> operation >> value >> timeLimit;
        return call == SYS_futex && timeLimit != "0x0";
    }));
    return result;
}

TEST(SessionMessages, TakeTheFormOfEachRolePathAndRandomId) {
    const test::StartedCore core;
    const StoppedClock clock;
    uint32_t number = 0x1000;
    for (const characterType_e role : {CHARA_PELX_CLIENT, CHARA_PELX_DEVICE}) {
        for (const SendPath path : {kPathLan, kPathP2P, kPathUdpRelay}) {
            for (const bool isLong : {true, false}) {
                SCOPED_TRACE(testing::Message()
                             << "role " << role << ", path " << path << ", long " << isLong);
                ++number;
                const ClientRandomID id = isLong ? ClientRandomID{number, 7} : shortRandomId(number);
                WiredSession session(core, {role, path, id});
                const bool relayed = session.isRelayed();
                const int flag = (session.isDevice() ? 0x10 : 0x20) | (relayed              ? 4
                                                                       : session.isDevice() ? 2
                                                                                            : 1);
                const auto check = [&](const lab::Packet& packet, uint32_t directNumber,
                                       const std::string& body) {
                    EXPECT_EQ(packet.header.Flag, flag);
                    EXPECT_EQ(packet.header.Flag2, isLong ? 0x0A : 0x02);
                    EXPECT_EQ(packet.header.RLYSessionID, relayed ? session.wiring.relaySid : directNumber);
                    EXPECT_EQ(packet.body, body);
                };
                const std::string idBytes = isLong ? lab::toBytes(number) + lab::toBytes(7) : "";

                st_SInfoEx info{.size = sizeof info};
                ASSERT_EQ(PELX_Session_Check_Ex(session.sid, &info), 0);
                const pelxConnectMode_e modes[] = {CONN_MODE_LAN_MODE, CONN_MODE_P2P_MODE,
                                                   CONN_MODE_RLY_MODE};
                EXPECT_EQ(info.Mode, modes[path]);
                EXPECT_EQ(info.RelayType, relayed ? PELX_RELAY_UDP : PELX_RELAY_NONE);
                EXPECT_EQ(info.CorD, session.isDevice() ? 1 : 0);

                ASSERT_EQ(session.write("out"), 3);
                check(session.peer.expect(session.pick(MSG_P2P_PACKET_C2D, MSG_P2P_PACKET_D2C,
                                                       MSG_RLY_PACKET_C2S, MSG_RLY_PACKET_D2S)),
                      number, (isLong ? lab::toBytes(12) : "") + idBytes + "out");
                session.send(session.data("in"));
                EXPECT_EQ(session.read(), "in");

                clock.pass(2);
                check(session.peer.expect(session.pick(MSG_P2P_ALIVE_C2D, MSG_P2P_ALIVE_D2C,
                                                       MSG_RLY_ALIVE_C2S, MSG_RLY_ALIVE_D2S)),
                      0, idBytes);
                EXPECT_EQ(AT(session.sid, kCallerTag), 2);
                lab::Packet alive = session.alive();
                if (!relayed) alive.header.RLYSessionID = 0;
                session.send(alive);
                EXPECT_TRUE(eventually([&] { return AT(session.sid, kCallerTag) == 0; }));

                PELX_Session_Close(session.sid);
                const MessageType close =
                    session.pick(MSG_P2P_CLOSE_C2D, MSG_P2P_CLOSE_D2C, MSG_RLY_CLOSE_C2S, MSG_RLY_CLOSE_D2S);
                for (int copy = 0; copy < (relayed ? 5 : 3); ++copy) {
                    check(session.peer.expect(close), isLong ? 0 : number, idBytes);
                }
                EXPECT_TRUE(session.peer.drain(close).empty());
                EXPECT_TRUE(CheckRecentClosedClientRandomID(id));

                const WiredSession next(core, {role, path, id});
                next.send(next.close());
                EXPECT_EQ(next.read(), "error -22");
                PELX_Session_Close(next.sid);
            }
        }
    }
}

class SessionEnd : public testing::Test {
protected:
    SessionEnd() { lastStatus = 0; }

    static void closeFromCallback(int32_t sid, int32_t status) {
        PELX_Session_Close(sid);
        lastStatus = status;
    }

    static inline std::atomic<int32_t> lastStatus;
    test::StartedCore core;
};

TEST_F(SessionEnd, AfterThePeersCloseQueuedDatagramsStayUnreadAndNoCloseGoesBack) {
    const test::LogCapture log;
    WiredSession session(core, {.role = CHARA_PELX_DEVICE});
    ASSERT_EQ(PELX_Session_CheckCb(session.sid, [](int32_t, int32_t status) { lastStatus += status; }), 0);
    for (const lab::Packet& packet : {session.data("unread"), session.close(), session.close()}) {
        session.send(packet);
    }
    ASSERT_TRUE(log.waitFor("[MSG_P2P_CLOSE_C2D] Session not connected[3]"));

    EXPECT_EQ(lastStatus, PELX_ER_SESSION_CLOSE_BY_REMOTE);
    EXPECT_EQ(session.read(), "error -22");
    EXPECT_EQ(session.write("x"), PELX_ER_SESSION_CLOSE_BY_REMOTE);
    PELX_Session_Close(session.sid);
    EXPECT_EQ(session.read(), "error -14");
    EXPECT_TRUE(session.peer.drain(MSG_P2P_CLOSE_D2C).empty());
}

// After its close no read reaches the session's queues, so nothing more goes into them.
TEST_F(SessionEnd, DatagramsAfterThePeersCloseAreNotQueued) {
    const test::LogCapture log;
    WiredSession session(core, {.role = CHARA_PELX_DEVICE});
    for (const lab::Packet& packet : {session.close(), session.data("late"), session.close()}) {
        session.send(packet);
    }
    ASSERT_TRUE(log.waitFor("[MSG_P2P_CLOSE_C2D] Session not connected[3]"));
    EXPECT_EQ(PELX_Session_Has_Data(session.sid, 0, 0), 0);
}

TEST_F(SessionEnd, ARelaysSessionNumberCountsOnlyFromThatRelay) {
    const WiredSession session(core, {.path = kPathUdpRelay, .id = shortRandomId(5)});
    const test::WirePeer stranger;
    stranger.send(session.library, session.data("forged"));
    stranger.send(session.library, session.close());
    session.send(session.data("real"));
    EXPECT_EQ(session.read(), "real");
}

TEST_F(SessionEnd, AlivesComeEveryOtherSecondThenEverySecondUntilTheTimeOut) {
    PELX_Setup_Session_Alive_Timeout(6);
    const StoppedClock clock;
    WiredSession session(core);
    auto reader = startWaitingRead(session);

    std::vector<size_t> alives;
    for (int second = 1; second <= 7; ++second) {
        clock.pass(1);
        ASSERT_EQ(session.write("fence"), 5);
        alives.push_back(0);
        while (session.peer.receive().value().header.Type == MSG_P2P_ALIVE_C2D) ++alives.back();
    }
    EXPECT_THAT(alives, ElementsAre(0, 1, 0, 1, 1, 1, 1));
    clock.pass(1);
    EXPECT_EQ(reader.get(), "error -23");
    PELX_Setup_Session_Alive_Timeout(60);
}

TEST_F(SessionEnd, ATimeOutOf255SecondsNeverExpires) {
    PELX_Setup_Session_Alive_Timeout(255);
    const WiredSession session(core);
    StoppedClock().pass(600);
    EXPECT_EQ(PELX_Check_Session_Status(session.sid), 0);
    PELX_Setup_Session_Alive_Timeout(60);
}

TEST_F(SessionEnd, AStatusCallbackMayCloseItsSessionOnEitherThread) {
    const WiredSession closed(core);
    ASSERT_EQ(PELX_Session_CheckCb(closed.sid, closeFromCallback), 0);
    closed.send(closed.close());
    ASSERT_TRUE(eventually([] { return lastStatus == PELX_ER_SESSION_CLOSE_BY_REMOTE; }));
    EXPECT_EQ(PELX_Check_Session_Status(closed.sid), PELX_ER_INVALID_SID);

    const WiredSession silent(core);
    ASSERT_EQ(PELX_Session_Check_ByCallBackFn(silent.sid, closeFromCallback), 0);
    PELX_Setup_Session_Alive_Timeout(1);
    ASSERT_TRUE(eventually([] { return lastStatus == PELX_ER_REMOTE_TIMEOUT_DISCONNECT; }));
    EXPECT_EQ(PELX_Check_Session_Status(silent.sid), PELX_ER_INVALID_SID);
    PELX_Setup_Session_Alive_Timeout(60);
}

// A callback that waits for another thread's call into the core, as one that stops a module's reader does:
// on either thread the call is not held behind the end that the callback tells of.
TEST_F(SessionEnd, AStatusCallbackMayWaitForAnotherThreadsCallOnEitherThread) {
    static std::atomic<int32_t> other{-1};
    static std::atomic<bool> callEnded{false};
    const sessionStatusCB waitForACall = [](int32_t, int32_t status) {
        auto call = std::async(std::launch::async, [] { return PELX_Session_CheckCb(other, nullptr); });
        callEnded = call.wait_for(test::kPromptly) == std::future_status::ready;
        lastStatus = status;
    };
    const WiredSession sound(core, {.id = {9, 9}});
    other = sound.sid;
    for (const bool silence : {false, true}) {
        SCOPED_TRACE(silence ? "silence" : "the peer's close");
        callEnded = false;
        lastStatus = 0;
        const WiredSession ending(core, {.id = {silence ? 3u : 2u, 1}});
        ASSERT_EQ(PELX_Session_CheckCb(ending.sid, waitForACall), 0);
        if (silence) {
            PELX_Setup_Session_Alive_Timeout(1);
        } else {
            ending.send(ending.close());
        }
        const int32_t told = silence ? PELX_ER_REMOTE_TIMEOUT_DISCONNECT : PELX_ER_SESSION_CLOSE_BY_REMOTE;
        ASSERT_TRUE(eventually([&] { return lastStatus == told; }));
        EXPECT_TRUE(callEnded);
    }
    PELX_Setup_Session_Alive_Timeout(60);
}

TEST_F(SessionEnd, AWaitingReadNeverGetsTheNextSessionsData) {
    const WiredSession first(core);
    auto reader = startWaitingRead(first);

    // The reader cannot look before the SID has a new session with a datagram queued.
    PELX_Session_Lock();
    PELX_Session_Close(first.sid);
    const WiredSession second(core, {.id = {1, 2}});
    EXPECT_EQ(second.sid, first.sid);
    __Fill_ReadBuf(gSessionInfo[second.sid], bytesAt("new", 3), 0, 0, PELX_SIMPLE_DATA);
    PELX_Session_unLock();

    EXPECT_EQ(reader.get(), "error -14");
    EXPECT_EQ(second.read(), "new");
}

TEST_F(SessionEnd, AWaitingReadGetsTheLastDatagramBeforeThePeersClose) {
    const WiredSession session(core);
    auto reader = startWaitingRead(session);
    session.send(session.data("goodbye"));
    session.send(session.close());
    EXPECT_EQ(reader.get(), "goodbye");
}

TEST_F(SessionEnd, AStopOfTheCoreEndsAWaitingReadAsATimeOut) {
    const WiredSession session(core);
    auto reader = startWaitingRead(session);
    ASSERT_EQ(PELX_DeInitialize(), 0);
    EXPECT_EQ(reader.get(), "error -13");
}

TEST_F(SessionEnd, CloseCallbacksRunOnceEvenWhenOneClosesAndReusesTheSid) {
    const pelxChannelCloseFnWithArg count = [](int32_t, uint8_t, PELXChannelStatus_e status, void* calls) {
        EXPECT_EQ(status, PELX_SESSION_CLOSE);
        ++*static_cast<int*>(calls);
    };
    const pelxChannelCloseFn closeAndReuse = [](int32_t sid, uint8_t, PELXChannelStatus_e) {
        PELX_Session_Close(sid);
        EXPECT_EQ(PELX_Get_SessionID(), sid);
    };
    int calls[3] = {};
    const int32_t sid = PELX_Get_SessionID();
    PELX_Session_Set_CloseCb_With_Arg(sid, 0, count, kCallerTag, &calls[0]);
    PELX_Session_Set_CloseCb(sid, 1, closeAndReuse, kCallerTag);
    PELX_Session_Set_CloseCb_With_Arg(sid, 31, count, kCallerTag, &calls[1]);
    PELX_Session_Set_CloseCb_With_Arg(sid, 2, count, kCallerTag + 1, &calls[2]);

    PELX_Session_Close(sid);
    EXPECT_THAT(calls, ElementsAre(1, 1, 0));
    EXPECT_EQ(PELX_Get_SessionID(), sid + 1);
}

TEST_F(SessionEnd, ClosesRaceWithTrafficReadsAndWrites) {
    for (uint32_t round = 1; round <= 100; ++round) {
        const WiredSession session(core, {.role = CHARA_PELX_DEVICE, .id = {round, 1}});
        auto echo = std::async(std::launch::async, [&] {
            std::string got;
            while ((got = session.read()) == "ping") session.write(got);
            return got;
        });
        for (int i = 0; i < 20; ++i) session.send(session.data("ping"));
        session.send(session.close());
        auto otherClose = std::async(std::launch::async, PELX_Session_Close, session.sid);
        PELX_Session_Close(session.sid);
        EXPECT_THAT(echo.get(), testing::AnyOf("error -14", "error -22"));
    }
}

}  // namespace
