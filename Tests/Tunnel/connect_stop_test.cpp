#include <chrono>
#include <functional>
#include <future>

#include "Support/waiting_call.h"
#include "Tunnel/tunnel_support.h"
#include "pelx/rdt.h"
#include "world.h"

namespace {

using namespace test;

constexpr uint16_t kServicePort = 18087;
constexpr uint16_t kMappedPort = 28087;
constexpr lab::Identity kKeyless{.uid = lab::kUid, .key = nullptr};
constexpr size_t kLoginBytes = 12;  // a login without data

/// Where the device holds the agent's connect when the stop comes: HalfAnswer is the login's answer cut
/// after its head, and then nothing.
enum class Stage { Session, Stream, Login, HalfAnswer, After };

/// A server's LOGIN_PASS with a body that says nothing, and an agent's LOGIN_AUTH without data.
const uint8_t kLoginPassed[] = {8, 0, 8, 0, 0, 0, 0, 0, 0, 0, 0, 0};
const uint8_t kEmptyLogin[] = {7, 0, 8, 0, 0, 7, 3, 4, 0, 0, 0, 0};

struct StopCase {
    const char* name;
    Stage stage;
    bool parallel;   ///< On a SID that the application took, else on the tunnel's own.
    int32_t result;  ///< Of the connect; for After, of the stop.
    /// Of a connect whose read of the login answer begins only after the stop's abort has released the
    /// stream; 0 where there is no such other result.
    int32_t released = 0;
};

/// On a SID that the application took, or on the tunnel's own.
int32_t connectAs(bool parallel, int32_t sid) {
    return parallel ? P2PTunnelAgent_Connect_Parallel(lab::kUid, sid, nullptr, 0, nullptr)
                    : P2PTunnelAgent_Connect(lab::kUid, nullptr, 0, nullptr);
}

int32_t stopAs(const StopCase& c, int32_t sid) {
    return c.parallel ? P2PTunnelAgent_Connect_Stop_Parallel(lab::kUid, sid)
                      : P2PTunnelAgent_Connect_Stop(lab::kUid);
}

/// A device that takes the agent's session, makes the stream and reads the login, then does what `then`
/// says with the stream.
void atLogin(lab::Channel& parent, const std::function<void(int32_t id)>& then) {
    const lab::Core core;
    lab::goOnline(kKeyless);
    parent.meet("online");
    const int32_t sid = lab::acceptClient();
    ASSERT_GE(sid, 0);
    ASSERT_GT(RDT_Initialize(), 0);
    const int32_t id = RDT_Create(sid, 20000, 0);
    ASSERT_GE(id, 0);
    char login[kLoginBytes];
    ASSERT_EQ(RDT_Read(id, login, sizeof(login), 20000), static_cast<int32_t>(sizeof(login)));
    then(id);
    parent.waitForEnd();
    RDT_DeInitialize();
}

/// A device that lets the agent's connect go no further than the stage, and then meets "holding".
void holdAt(Stage stage, lab::Channel& parent) {
    if (stage != Stage::Stream) {
        atLogin(parent, [&](int32_t id) {
            if (stage == Stage::HalfAnswer) {
                ASSERT_EQ(
                    RDT_Write(id, reinterpret_cast<const char*>(kLoginPassed), sizeof(kLoginPassed) / 2),
                    static_cast<int32_t>(sizeof(kLoginPassed) / 2));
                RDT_Flush(id);
            }
            parent.meet("holding");  // and never answers it, or not whole
        });
        return;
    }
    const lab::Core core;
    lab::goOnline(kKeyless);
    parent.meet("online");
    const int32_t sid = lab::acceptClient();
    ASSERT_GE(sid, 0);
    // The agent's create asks for the stream on channel 0, where no stream of ours answers.
    char request[64];
    ASSERT_GT(PELX_Session_Read(sid, request, sizeof(request), 20000, 0), 0);
    parent.meet("holding");
    parent.waitForEnd();
}

/// Nothing of the agent's connect is left: its record, the tunnel's handler and the session are all free,
/// and no thread that it started, nor any of its stream, runs on; the agent then ends soon.
void expectNothingLeft(int threads) {
    EXPECT_TRUE(eventually([&] { return lab::countThreads() <= threads; }))
        << lab::countThreads() << " threads, " << threads << " before";
    EXPECT_EQ(P2PTunnelAgent_Connect_Stop(lab::kUid), TUNNEL_ER_CONNECT_NOT_FOUND);
    EXPECT_EQ(P2PTunnel_LastIOTime(0), TUNNEL_ER_INVALID_SID);
    const int32_t free = P2PTunnelAgent_GetFreeSession();
    EXPECT_EQ(free, 0);
    if (free >= 0) PELX_Session_Close(free);
    WaitingCall ending([] { return P2PTunnelAgentDeInitialize(); });
    EXPECT_TRUE(ending.endsWithin(kPromptly));
    EXPECT_EQ(ending.result(), 0);
}

/// A device whose tunnel serves a port, in the automatic option.
void serveAutomatically(lab::Channel& parent) {
    const LocalService service(kServicePort, [](int fd) { sendPattern(fd, 8, 20000); });
    ASSERT_EQ(P2PTunnelSetConnectionOption(TUNNEL_CONNECT_AUTO), 0);
    ASSERT_EQ(P2PTunnelServerInitialize(4), 0);
    ASSERT_EQ(P2PTunnelServer_Start(lab::kUid), 0);
    parent.meet("online");
    parent.meet("done");
    P2PTunnelServer_Stop();
    EXPECT_EQ(P2PTunnelServerDeInitialize(), 0);
}

class TunnelConnectStop : public testing::TestWithParam<StopCase> {};

TEST_P(TunnelConnectStop, EndsAsStoppedAtItsStageAndLeavesNothing) {
    const StopCase c = GetParam();
    lab::World world({.deviceLink = lab::Impairment{}});
    Peer device(world.device, [&c](lab::Channel& parent) {
        if (c.stage == Stage::After) {
            serveAutomatically(parent);
        } else if (c.stage == Stage::Session) {
            const lab::Core core;
            lab::goOnline(kKeyless);
            parent.meet("online");
            parent.waitForEnd();
        } else {
            holdAt(c.stage, parent);
        }
    });
    world.client.enter();
    ASSERT_EQ(P2PTunnelSetConnectionOption(TUNNEL_CONNECT_AUTO), 0);
    ASSERT_EQ(P2PTunnelAgentInitialize(1), 0);  // one session, so that its SID is 0
    device.meet("online");
    // A stop before any connect finds nothing, and keeps no connect from its work.
    const int threads = lab::countThreads();
    const int32_t given = c.parallel ? P2PTunnelAgent_GetFreeSession() : -1;
    EXPECT_EQ(stopAs(c, given), TUNNEL_ER_CONNECT_NOT_FOUND);
    // The device is cut off: no path opens, and the connect waits for one.
    if (c.stage == Stage::Session) world.device.link().set({.loss = 1});
    auto connecting = std::async(std::launch::async, [&] { return connectAs(c.parallel, given); });

    switch (c.stage) {
        case Stage::Session:
            ASSERT_TRUE(eventually([&] { return stopAs(c, given) == 0; }));
            EXPECT_EQ(connecting.get(), c.result);
            break;
        case Stage::Stream:
        case Stage::Login:
        case Stage::HalfAnswer: {
            device.meet("holding");
            EXPECT_EQ(stopAs(c, given), 0);
            const int32_t result = connecting.get();
            EXPECT_TRUE(result == c.result || (c.released != 0 && result == c.released)) << result;
            break;
        }
        case Stage::After: {
            const int32_t sid = connecting.get();
            ASSERT_EQ(sid, 0);
            EXPECT_EQ(stopAs(c, given), c.result);
            // The stop found nothing to end: the tunnel goes on.
            const int32_t mapping = P2PTunnelAgent_PortMapping(sid, kMappedPort, kServicePort);
            ASSERT_GE(mapping, 0);
            const int fd = connectTo(kMappedPort);
            bool clean = false;
            EXPECT_EQ(receivePattern(fd, 8, clean), 20000u);
            close(fd);
            P2PTunnelAgent_StopPortMapping(static_cast<uint32_t>(mapping));
            EXPECT_EQ(P2PTunnelAgent_Disconnect(sid), 0);
            device.meet("done");
            break;
        }
    }
    EXPECT_EQ(stopAs(c, given), TUNNEL_ER_CONNECT_NOT_FOUND);
    expectNothingLeft(threads);
}

INSTANTIATE_TEST_SUITE_P(
    Stages, TunnelConnectStop,
    testing::Values(StopCase{"WhileItsSessionIsMade", Stage::Session, false, PELX_ER_CONNECT_IS_STOPPED},
                    StopCase{"WhileItsStreamIsMade", Stage::Stream, false, TUNNEL_ER_LOCAL_EXIT},
                    StopCase{"WhileItWaitsForItsLogin", Stage::Login, false, RDT_ER_LOCAL_ABORT,
                             TUNNEL_ER_RDT_INVALID_ID},
                    StopCase{"WhileItWaitsForTheRestOfItsAnswer", Stage::HalfAnswer, false,
                             RDT_ER_LOCAL_ABORT, TUNNEL_ER_RDT_INVALID_ID},
                    StopCase{"AfterItsEnd", Stage::After, false, TUNNEL_ER_CONNECT_NOT_FOUND},
                    StopCase{"InAGivenSidWhileItsSessionIsMade", Stage::Session, true,
                             PELX_ER_CONNECT_IS_STOPPED},
                    StopCase{"InAGivenSidWhileItsStreamIsMade", Stage::Stream, true, TUNNEL_ER_LOCAL_EXIT},
                    StopCase{"InAGivenSidWhileItWaitsForItsLogin", Stage::Login, true, RDT_ER_LOCAL_ABORT,
                             TUNNEL_ER_RDT_INVALID_ID},
                    StopCase{"InAGivenSidWhileItWaitsForTheRestOfItsAnswer", Stage::HalfAnswer, true,
                             RDT_ER_LOCAL_ABORT, TUNNEL_ER_RDT_INVALID_ID}),
    [](const auto& row) { return std::string(row.param.name); });

/// What a device that misbehaves answers the agent's login with.
struct AnswerCase {
    const char* name;
    bool twice;      ///< LOGIN_PASS, and the same again; else the agent's own LOGIN_AUTH
    bool parallel;   ///< On a SID that the application took, else on the tunnel's own.
    int32_t result;  ///< Of the connect.
};

/// A device that answers the agent's login as the case says, then reads its stream to its end.
void answerAs(const AnswerCase& c, lab::Channel& parent) {
    atLogin(parent, [&c](int32_t id) {
        const uint8_t* answer = c.twice ? kLoginPassed : kEmptyLogin;
        for (int n = 0; n < (c.twice ? 2 : 1); ++n) {
            ASSERT_EQ(RDT_Write(id, reinterpret_cast<const char*>(answer), sizeof(kLoginPassed)),
                      static_cast<int32_t>(sizeof(kLoginPassed)));
        }
        RDT_Flush(id);
        // Whatever the agent sends is taken, until its end.
        char bytes[64];
        for (int32_t got = 0; got >= 0 || got == RDT_ER_TIMEOUT;)
            got = RDT_Read(id, bytes, sizeof(bytes), 100);
        RDT_Destroy(id);
    });
}

class TunnelConnectAnswered : public testing::TestWithParam<AnswerCase> {};

// A device that answers the login twice, or with the agent's own message: the connect ends at once, with the
// session for a right answer and a code for a wrong one, and what it leaves ends soon and leaves nothing.
TEST_P(TunnelConnectAnswered, TwiceOrWithTheAgentsMessageIsTakenOnceOrRefused) {
    const AnswerCase c = GetParam();
    lab::World world({.deviceLink = lab::Impairment{}});
    Peer device(world.device, [&c](lab::Channel& parent) { answerAs(c, parent); });
    world.client.enter();
    ASSERT_EQ(P2PTunnelSetConnectionOption(TUNNEL_CONNECT_AUTO), 0);
    ASSERT_EQ(P2PTunnelAgentInitialize(1), 0);  // one session, so that its SID is 0
    device.meet("online");
    const int threads = lab::countThreads();
    const int32_t given = c.parallel ? P2PTunnelAgent_GetFreeSession() : -1;
    WaitingCall connecting([&] { return connectAs(c.parallel, given); });
    ASSERT_TRUE(connecting.endsWithin(kPatience));
    const int32_t result = connecting.result();
    EXPECT_EQ(result, c.result);
    if (result == 0) {
        WaitingCall disconnecting([] { return P2PTunnelAgent_Disconnect(0); });
        EXPECT_TRUE(disconnecting.endsWithin(kPromptly));
        EXPECT_EQ(disconnecting.result(), 0);
    }
    expectNothingLeft(threads);
}

INSTANTIATE_TEST_SUITE_P(
    Answers, TunnelConnectAnswered,
    testing::Values(AnswerCase{"Twice", true, false, 0},
                    AnswerCase{"WithTheAgentsMessage", false, false, TUNNEL_ER_LOGIN_REJECTED},
                    AnswerCase{"InAGivenSidTwice", true, true, 0},
                    AnswerCase{"InAGivenSidWithTheAgentsMessage", false, true, TUNNEL_ER_LOGIN_REJECTED}),
    [](const auto& row) { return std::string(row.param.name); });

/// A device that takes two clients and lets each one's connect go no further than its stream's create.
void holdTwoCreates(lab::Channel& parent) {
    const lab::Core core;
    lab::goOnline(kKeyless);
    parent.meet("online");
    for (int client = 0; client < 2; ++client) {
        const int32_t sid = lab::acceptClient();
        ASSERT_GE(sid, 0);
        char request[64];
        ASSERT_GT(PELX_Session_Read(sid, request, sizeof(request), 20000, 0), 0);
    }
    parent.meet("holding");
    parent.waitForEnd();
}

/// How much sooner than the 30 s waits of a create and of a login answer a stop that wakes them ends.
constexpr auto kWellBeforeItsWait = std::chrono::seconds(10);

TEST(TunnelDeInit, TheServersStopEndsAListenThatWaitsForItsLogin) {
    Pair pair([](int32_t sid, lab::Channel& parent) {
        ASSERT_EQ(P2PTunnelSetConnectionOption(TUNNEL_CONNECT_MANUAL), 0);
        ASSERT_EQ(P2PTunnelServerInitialize(4), 0);
        ASSERT_EQ(P2PTunnelServer_Start(""), 0);
        auto listening =
            std::async(std::launch::async, [sid] { return P2PTunnelServer_Listen(sid, kTunnelChannel); });
        parent.meet("listening");
        parent.meet("created");  // and the agent never logs in
        const auto began = std::chrono::steady_clock::now();
        P2PTunnelServer_Stop();
        EXPECT_EQ(P2PTunnelServerDeInitialize(), 0);
        EXPECT_LT(std::chrono::steady_clock::now() - began, kWellBeforeItsWait);
        EXPECT_LT(listening.get(), 0);
        parent.meet("done");
    });
    ASSERT_GT(RDT_Initialize(), 0);
    pair.peer().meet("listening");
    const int32_t id = RDT_Create(pair.sid(), 20000, kTunnelChannel);
    ASSERT_GE(id, 0);
    pair.peer().meet("created");
    pair.peer().meet("done");
    RDT_Destroy(id);
    RDT_DeInitialize();
}

// Two connects of one UID at once, each on a SID of the application's: the parallel stop ends the one on
// the SID that it names and leaves the other, which the stop of the UID then ends.
TEST(TunnelConnectStop, EndsTheConnectOnItsSidAndTheStopOfTheUidEveryOther) {
    lab::World world({.deviceLink = lab::Impairment{}});
    Peer device(world.device, holdTwoCreates);
    world.client.enter();
    ASSERT_EQ(P2PTunnelSetConnectionOption(TUNNEL_CONNECT_AUTO), 0);
    ASSERT_EQ(P2PTunnelAgentInitialize(2), 0);
    device.meet("online");
    const int32_t sids[] = {P2PTunnelAgent_GetFreeSession(), P2PTunnelAgent_GetFreeSession()};
    ASSERT_GE(sids[0], 0);
    ASSERT_GE(sids[1], 0);
    std::future<int32_t> connects[2];
    for (int i = 0; i < 2; ++i) {
        connects[i] = std::async(std::launch::async, [sid = sids[i]] {
            return P2PTunnelAgent_Connect_Parallel(lab::kUid, sid, nullptr, 0, nullptr);
        });
    }
    device.meet("holding");
    const auto endsStopped = [](std::future<int32_t>& connect) {
        ASSERT_EQ(connect.wait_for(kWellBeforeItsWait), std::future_status::ready)
            << "a connect waits out its create";
        const int32_t result = connect.get();
        EXPECT_TRUE(result == TUNNEL_ER_CONNECT_STOPPED || result == TUNNEL_ER_LOCAL_EXIT) << result;
    };
    EXPECT_EQ(P2PTunnelAgent_Connect_Stop_Parallel(lab::kUid, sids[0]), 0);
    endsStopped(connects[0]);
    EXPECT_EQ(P2PTunnelAgent_Connect_Stop_Parallel(lab::kUid, sids[0]), TUNNEL_ER_CONNECT_NOT_FOUND);
    EXPECT_EQ(connects[1].wait_for(std::chrono::milliseconds(0)), std::future_status::timeout)
        << "the other connect was stopped too";
    EXPECT_EQ(P2PTunnelAgent_Connect_Stop(lab::kUid), 0);
    endsStopped(connects[1]);
    EXPECT_EQ(P2PTunnelAgent_Connect_Stop_Parallel(lab::kUid, sids[1]), TUNNEL_ER_CONNECT_NOT_FOUND);
    EXPECT_EQ(P2PTunnelAgentDeInitialize(), 0);
}

/// Rounds of a stop that comes as soon as the connect it stops has begun.
constexpr int kStopRounds = 300;

// An attached connect stopped as soon as its record is there: the stop comes before the stream's create,
// during it, or between its look for a stop and the create's start, and each time the connect ends as
// stopped at once, not after the create's 30 s. The peer never answers a create.
TEST(TunnelAttachStop, EndsAConnectThatIsOnItsWayIntoItsCreate) {
    Pair pair([](int32_t, lab::Channel& parent) { parent.meet("done"); });
    ASSERT_EQ(P2PTunnelSetConnectionOption(TUNNEL_CONNECT_MANUAL), 0);
    ASSERT_EQ(P2PTunnelAgentInitialize(4), 0);
    for (int round = 0; round < kStopRounds; ++round) {
        auto connecting = std::async(std::launch::async, [&pair] {
            return P2PTunnelAgent_Attach_Connect(pair.sid(), kTunnelChannel, nullptr, 0, nullptr);
        });
        while (P2PTunnelAgent_Attach_Connect_Stop(pair.sid(), kTunnelChannel) != 0 &&
               connecting.wait_for(std::chrono::seconds(0)) != std::future_status::ready) {
        }
        if (connecting.wait_for(kWellBeforeItsWait) != std::future_status::ready) {
            ADD_FAILURE() << "round " << round << ": the connect waits out its create";
            connecting.wait();
            break;
        }
        const int32_t result = connecting.get();
        EXPECT_TRUE(result == TUNNEL_ER_CONNECT_STOPPED || result == TUNNEL_ER_LOCAL_EXIT)
            << "round " << round << ": " << result;
    }
    pair.peer().meet("done");
    EXPECT_EQ(P2PTunnelAgentDeInitialize(), 0);
}

constexpr int32_t kTwoChannels[] = {kTunnelChannel, kTunnelChannel + 1};

// Two attached connects of one device at once, on two channels of one session: the stop of a channel ends
// the connect on that channel only. The peer never answers a create.
TEST(TunnelAttachStop, EndsOnlyTheConnectOnItsChannel) {
    Pair pair([](int32_t sid, lab::Channel& parent) {
        for (const int32_t ch : kTwoChannels)
            ASSERT_EQ(PELX_Session_Channel_ON(sid, static_cast<uint8_t>(ch)), 0);
        for (const int32_t ch : kTwoChannels) {
            char request[64];
            ASSERT_GT(PELX_Session_Read(sid, request, sizeof(request), 20000, static_cast<uint8_t>(ch)), 0);
        }
        parent.meet("holding");
        parent.meet("done");
    });
    ASSERT_EQ(P2PTunnelSetConnectionOption(TUNNEL_CONNECT_MANUAL), 0);
    ASSERT_EQ(P2PTunnelAgentInitialize(4), 0);
    const auto& kChannels = kTwoChannels;
    std::future<int32_t> connects[2];
    for (int i = 0; i < 2; ++i) {
        connects[i] = std::async(std::launch::async, [&pair, ch = kChannels[i]] {
            return P2PTunnelAgent_Attach_Connect(pair.sid(), ch, nullptr, 0, nullptr);
        });
    }
    const auto endsStopped = [](std::future<int32_t>& connect) {
        ASSERT_EQ(connect.wait_for(kWellBeforeItsWait), std::future_status::ready)
            << "a connect waits out its create";
        const int32_t result = connect.get();
        EXPECT_TRUE(result == TUNNEL_ER_CONNECT_STOPPED || result == TUNNEL_ER_LOCAL_EXIT) << result;
    };
    pair.peer().meet("holding");  // both connects wait in their creates
    EXPECT_EQ(P2PTunnelAgent_Attach_Connect_Stop(pair.sid(), kChannels[0]), 0);
    endsStopped(connects[0]);
    EXPECT_EQ(P2PTunnelAgent_Attach_Connect_Stop(pair.sid(), kChannels[0]), TUNNEL_ER_CONNECT_NOT_FOUND);
    EXPECT_EQ(connects[1].wait_for(std::chrono::milliseconds(0)), std::future_status::timeout)
        << "the other connect was stopped too";
    EXPECT_EQ(P2PTunnelAgent_Attach_Connect_Stop(pair.sid(), kChannels[1]), 0);
    endsStopped(connects[1]);
    pair.peer().meet("done");
    EXPECT_EQ(P2PTunnelAgentDeInitialize(), 0);
}

}  // namespace
