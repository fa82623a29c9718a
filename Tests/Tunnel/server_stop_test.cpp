// The tunnel server's stop against a listen thread that is on its way into the core's listen.
#include <chrono>
#include <future>

#include "Support/waiting_call.h"
#include "Tunnel/tunnel_support.h"
#include "pelx/core/connect.h"
#include "world.h"

namespace {

using namespace test;

constexpr int kRounds = 2000;
/// Far longer than a stop takes; a stop that has not returned by then waits for an exit that never comes.
constexpr auto kStuck = std::chrono::seconds(10);

// Exits of the core's listen from the application keep the listen thread going round its loop, so that
// the stop's own exit often comes while the thread is between its look at the run flag and its listen.
// Two stops come at once, and each round must end.
TEST(TunnelServerStop, EndsAListenThreadThatIsOnItsWayIntoTheListen) {
    lab::World world;
    world.device.enter();
    ASSERT_EQ(P2PTunnelSetConnectionOption(TUNNEL_CONNECT_AUTO), 0);
    ASSERT_EQ(P2PTunnelServerInitialize(4), 0);
    for (int round = 0; round < kRounds; ++round) {
        ASSERT_EQ(P2PTunnelServer_Start(lab::kUid), 0);
        auto stopping = std::async(std::launch::async, [round] {
            for (int exit = 0; exit < round % 64; ++exit) PELX_Listen_Exit();
            P2PTunnelServer_Stop();
        });
        auto second = std::async(std::launch::async, [] { P2PTunnelServer_Stop(); });
        if (stopping.wait_for(kStuck) != std::future_status::ready) {
            ADD_FAILURE() << "round " << round << ": the stop waits for a listen that saw no exit";
            PELX_Listen_Exit();  // so that the test can end
            stopping.wait();
            break;
        }
        second.wait();
    }
    EXPECT_EQ(P2PTunnelServerDeInitialize(), 0);
}

/// How far an agent that misbehaves lets the server's session go.
enum class Agent {
    kNoStream,   ///< it connects the session, and never makes the stream
    kNoLogin,    ///< it makes the stream, and never logs in
    kHalfLogin,  ///< it sends the head of its login and a part of its body, and then nothing
};

constexpr lab::Identity kKeyless{.uid = lab::kUid, .key = nullptr};
/// An agent's LOGIN_AUTH without data.
const uint8_t kEmptyLogin[] = {7, 0, 8, 0, 0, 7, 3, 4, 0, 0, 0, 0};

/// An agent that goes as far as its kind lets it, meets "holding", and closes its session once told to.
void misbehave(Agent kind, lab::Channel& parent) {
    const lab::Core core;
    ASSERT_GT(RDT_Initialize(), 0);
    parent.meet("online");
    const int32_t sid = lab::connectTo(kKeyless);
    ASSERT_GE(sid, 0);
    int32_t id = -1;
    if (kind != Agent::kNoStream) {
        id = RDT_Create(sid, 20000, 0);
        ASSERT_GE(id, 0);
    }
    if (kind == Agent::kHalfLogin) {
        ASSERT_EQ(RDT_Write(id, reinterpret_cast<const char*>(kEmptyLogin), sizeof(kEmptyLogin) / 2),
                  static_cast<int32_t>(sizeof(kEmptyLogin) / 2));
        RDT_Flush(id);
        st_RDT_Status status{};
        EXPECT_TRUE(
            eventually([&] { return RDT_Status_Check(id, &status) == 0 && status.BufSizeInSendQueue == 0; }));
    }
    parent.meet("holding");
    parent.meet("close");
    // The session ends under the stream, which is left as it is: the server learns of the end from its core.
    PELX_Session_Close(sid);
    parent.waitForEnd();
    RDT_DeInitialize();
}

struct AgentCase {
    const char* name;
    Agent kind;
    bool fromCallback;  ///< The end comes from the status callback, once the agent has closed its session.
};

/// What the server's status callback did.
struct Ended {
    std::atomic<bool> called{false};
    std::atomic<bool> returned{false};
    std::atomic<int32_t> result{1};
};

void endTheServer(int32_t /*error*/, int32_t /*sid*/, void* arg) {
    auto& ended = *static_cast<Ended*>(arg);
    if (ended.called.exchange(true)) return;
    P2PTunnelServer_Stop();
    ended.result = P2PTunnelServerDeInitialize();
    ended.returned = true;
}

class TunnelServerMisbehavingAgent : public testing::TestWithParam<AgentCase> {};

// An agent that connects and then goes no further holds neither the server's stop nor its end: each returns
// soon after it is called, also from the server's status callback, and no thread of the server is left.
TEST_P(TunnelServerMisbehavingAgent, HoldsNoStopNorEndOfTheServer) {
    const AgentCase c = GetParam();
    lab::World world;
    Peer agent(world.client, [&c](lab::Channel& parent) { misbehave(c.kind, parent); });
    world.device.enter();
    const int threads = lab::countThreads();
    ASSERT_EQ(P2PTunnelSetConnectionOption(TUNNEL_CONNECT_AUTO), 0);
    ASSERT_EQ(P2PTunnelServerInitialize(4), 0);
    Ended ended;
    if (c.fromCallback) P2PTunnelServer_GetStatus(endTheServer, &ended);
    ASSERT_EQ(P2PTunnelServer_Start(lab::kUid), 0);
    agent.meet("online");
    agent.meet("holding");
    if (c.fromCallback) {
        // Once the server's login has read what came: it watches the session's end from before its read.
        EXPECT_TRUE(eventually([] {
            for (int32_t id = 0; id < 256; ++id) {
                st_RDT_Status status{};
                if (RDT_Status_Check(id, &status) == 0) return status.BufSizeInRecvQueue == 0;
            }
            return false;
        }));
        agent.meet("close");
        EXPECT_TRUE(eventually([&] { return ended.called.load(); }));
        EXPECT_TRUE(eventually([&] { return ended.returned.load(); }, kPromptly));
        EXPECT_EQ(ended.result.load(), 0);
        if (!ended.called.exchange(true)) {  // so that the test ends all the same
            P2PTunnelServer_Stop();
            P2PTunnelServerDeInitialize();
        }
        P2PTunnelServer_GetStatus(nullptr, nullptr);
    } else {
        WaitingCall stop([] {
            P2PTunnelServer_Stop();
            return 0;
        });
        EXPECT_TRUE(stop.endsWithin(kPromptly));
        WaitingCall ending([] { return P2PTunnelServerDeInitialize(); });
        EXPECT_TRUE(ending.endsWithin(kPromptly));
        EXPECT_EQ(ending.result(), 0);
        agent.meet("close");
    }
    EXPECT_TRUE(eventually([&] { return lab::countThreads() <= threads; }))
        << lab::countThreads() << " threads, " << threads << " before";
}

INSTANTIATE_TEST_SUITE_P(
    Agents, TunnelServerMisbehavingAgent,
    testing::Values(AgentCase{"ThatMakesNoStream", Agent::kNoStream, false},
                    AgentCase{"ThatNeverLogsIn", Agent::kNoLogin, false},
                    AgentCase{"ThatSendsHalfALogin", Agent::kHalfLogin, false},
                    AgentCase{"ThatSendsHalfALoginAndClosesBeforeTheStatusCallbackEndsTheServer",
                              Agent::kHalfLogin, true}),
    [](const auto& row) { return std::string(row.param.name); });

}  // namespace
