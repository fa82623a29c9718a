// Every stop of the tunnel ends what it stops, whatever a peer does, and a role is only what started.
// The peers are played by hand on the wire, in this process: one that talks on but acknowledges nothing
// would hold a graceful end for ever.
#include <arpa/inet.h>
#include <poll.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <future>
#include <sstream>
#include <string>

#include "Tunnel/hand_peer_support.h"
#include "Tunnel/tunnel_messages.h"
#include "pelx/tunnel_agent.h"
#include "pelx/tunnel_server.h"

namespace {

using namespace test;

constexpr int32_t kTunnelChannel = HandPeer::kChannel;
/// Far below the time that a rejected agent is given to take its answer.
constexpr auto kPromptly = std::chrono::seconds(8);

/// The one stream of this process.
int32_t onlyStream() {
    for (int32_t id = 0; id < static_cast<int32_t>(TableSize::kDefault); ++id) {
        st_RDT_Status status{};
        if (RDT_Status_Check(id, &status) == 0) return id;
    }
    return -1;
}

/// Whether a stream other than `last` is in RDT's table, created or on its way.
bool anotherStream(int32_t last) {
    for (int32_t id = 0; id < static_cast<int32_t>(TableSize::kDefault); ++id) {
        st_RDT_Status status{};
        if (id != last && RDT_Status_Check(id, &status) == 0) return true;
    }
    return false;
}

/// An agent attached to the hand-made server's session, logged in: the SID, or the error.
int32_t attach(TunnelHandPeer& server, bool portVerify = false) {
    EXPECT_EQ(P2PTunnelSetConnectionOption(TUNNEL_CONNECT_MANUAL), 0);
    EXPECT_EQ(P2PTunnelAgentInitialize(4), 0);
    server.send(loginPass(portVerify));
    return P2PTunnelAgent_Attach_Connect(server.sid(), kTunnelChannel, nullptr, 0, nullptr);
}

// The agent's login stays unacknowledged while its server talks on: the disconnect's destroy waits for it
// for as long as the server lives. An abort of the session, or the agent's stop, ends that destroy.
TEST(TunnelStops, AnAbortOrTheStopEndsADisconnectThatWaitsForItsPeer) {
    for (const bool byStop : {false, true}) {
        SCOPED_TRACE(byStop ? "stop" : "abort");
        const StartedCore core;
        TunnelHandPeer server(core, CHARA_PELX_CLIENT);
        server.acknowledge(false);
        const int32_t sid = attach(server);
        ASSERT_EQ(sid, server.sid());
        const int32_t id = onlyStream();
        ASSERT_GE(id, 0);
        auto disconnecting = std::async(std::launch::async, [sid] { return P2PTunnelAgent_Disconnect(sid); });
        // Writes are closed once the destroy has begun.
        ASSERT_TRUE(eventually([id] { return RDT_Flush(id) == RDT_ER_DESTROYED; }));
        const int32_t ended = byStop ? P2PTunnelAgentDeInitialize() : P2PTunnelAgent_Abort(sid);
        EXPECT_EQ(ended, 0);
        const bool done = disconnecting.wait_for(kPatience) == std::future_status::ready;
        server.fallSilent();  // so that a destroy that still waits gives up, and the test can end
        EXPECT_TRUE(done);
        EXPECT_EQ(disconnecting.get(), 0);
        EXPECT_TRUE(server.saw(RDT_MSG_ABORT));
        if (!byStop) {
            EXPECT_EQ(P2PTunnelAgentDeInitialize(), 0);
        }
    }
}

/// Rejects every login that carries data.
int32_t rejectAll(sP2PTunnelSessionInfo*, void*) {
    return -1;
}

int32_t passAll(sP2PTunnelSessionInfo*, void*) {
    return 0;
}

/// A server in the manual option on the hand-made agent's session, whose logins with data the application
/// judges; by default it rejects them.
struct RejectingServer {
    explicit RejectingServer(tunnelSessionInfoCB judge = rejectAll) {
        EXPECT_EQ(P2PTunnelSetConnectionOption(TUNNEL_CONNECT_MANUAL), 0);
        EXPECT_EQ(P2PTunnelServerInitialize(4), 0);
        EXPECT_EQ(P2PTunnelServer_Start(""), 0);
        EXPECT_EQ(P2PTunnelServer_GetSessionInfo(judge, nullptr), 0);
    }
};

/// The hand-made agent's session, served by a manual server that passes every login, and logged in.
struct ServedAgent {
    ServedAgent() {
        agent.send(kEmptyLoginAuth);
        listened = P2PTunnelServer_Listen(agent.sid(), kTunnelChannel);
    }
    int32_t sid() const { return agent.sid(); }

    const StartedCore core;
    TunnelHandPeer agent{core, CHARA_PELX_DEVICE};
    const RejectingServer server{passAll};
    int32_t listened = -1;
};

// The agent that was rejected talks on and acknowledges nothing, the answer included: its session's end is
// bounded, and a stop ends it at once.
TEST(TunnelStops, ARejectedAgentCannotHoldTheServer) {
    for (const bool byStop : {false, true}) {
        SCOPED_TRACE(byStop ? "stop" : "bounded");
        const StartedCore core;
        TunnelHandPeer agent(core, CHARA_PELX_DEVICE);
        const RejectingServer server;
        // The answer is a rejection, which the agent does not acknowledge.
        agent.acknowledge(false);
        agent.send(kLoginWithData);
        auto listening = std::async(std::launch::async,
                                    [&agent] { return P2PTunnelServer_Listen(agent.sid(), kTunnelChannel); });
        ASSERT_TRUE(eventually([&agent] { return agent.received().size() >= 4; }));
        EXPECT_EQ(agent.received()[0], 9);  // LOGIN_REJECT
        const auto began = std::chrono::steady_clock::now();
        if (byStop) {
            P2PTunnelServer_Stop();
            EXPECT_EQ(P2PTunnelServerDeInitialize(), 0);
        }
        const bool done = listening.wait_for(2 * kPatience) == std::future_status::ready;
        agent.fallSilent();
        ASSERT_TRUE(done);
        if (byStop) {
            EXPECT_LT(std::chrono::steady_clock::now() - began, kPromptly);
        }
        EXPECT_EQ(listening.get(), TUNNEL_ER_LOGIN_REJECTED);
        EXPECT_TRUE(agent.saw(RDT_MSG_ABORT));
        if (!byStop) {
            EXPECT_EQ(P2PTunnelServerDeInitialize(), 0);
        }
    }
}

// A listen refused on a SID whose session runs leaves that session as it was: an abort of the listen
// then aborts the session's stream.
TEST(TunnelStops, ARefusedListenTouchesNothingOfTheSessionThatRuns) {
    ServedAgent served;
    ASSERT_EQ(served.listened, 0);
    TunnelHandPeer& agent = served.agent;
    EXPECT_EQ(P2PTunnelServer_Listen(agent.sid(), kTunnelChannel), TUNNEL_ER_RDT_CHANNEL_IN_USE);
    EXPECT_EQ(P2PTunnelServer_Listen(agent.sid(), 32), TUNNEL_ER_INVALID_ARG);
    EXPECT_EQ(P2PTunnelServer_Listen_Abort(agent.sid(), kTunnelChannel), 0);
    EXPECT_TRUE(eventually([&agent] { return agent.saw(RDT_MSG_ABORT); }));
    EXPECT_FALSE(agent.saw(RDT_MSG_EXIT));
    P2PTunnelServer_Stop();
    EXPECT_EQ(P2PTunnelServerDeInitialize(), 0);
}

// A listen right after the server's disconnect waits for the disconnected session to end, and only then
// claims the SID: claimed before, the last session's end cleared the claim of the new one.
TEST(TunnelStops, AListenAfterADisconnectLetsTheLastSessionEnd) {
    ServedAgent served;
    ASSERT_EQ(served.listened, 0);
    TunnelHandPeer& agent = served.agent;
    const int32_t last = onlyStream();
    ASSERT_GE(last, 0);
    ASSERT_EQ(P2PTunnelServer_Disconnect(agent.sid()), 0);
    auto listening = std::async(std::launch::async,
                                [&agent] { return P2PTunnelServer_Listen(agent.sid(), kTunnelChannel); });
    const bool ended = eventually([&agent] { return agent.saw(RDT_MSG_ABORT); });
    if (!ended) agent.sendClose();  // ends a session that reads on, and the listen that waits for it
    EXPECT_TRUE(ended);
    // The new listen creates its stream once the last session is over, and the SID is the new session's.
    EXPECT_TRUE(eventually([last] { return anotherStream(last); }));
    EXPECT_EQ(P2PTunnel_SetBufSize(agent.sid(), 1), 0);
    // The new listen's create or login ends by its abort.
    EXPECT_TRUE(eventually([&] {
        P2PTunnelServer_Listen_Abort(agent.sid(), kTunnelChannel);
        return listening.wait_for(0s) == std::future_status::ready;
    }));
    EXPECT_NE(listening.get(), 0);
    P2PTunnelServer_Stop();
    EXPECT_EQ(P2PTunnelServerDeInitialize(), 0);
}

std::atomic<int32_t> gAbortingSid{-1};
std::atomic<bool> gAbortReturned{false};

int32_t abortOwnSession(uint16_t, const void*) {
    P2PTunnelServer_Listen_Abort(gAbortingSid, kTunnelChannel);
    gAbortReturned = true;
    return 0;
}

// The application aborts a session from its verify callback, on the session's own message reader: the
// abort cannot wait for the reader that runs it, so it returns, and the stream ends as the callback does.
TEST(TunnelStops, AnAbortFromTheSessionsOwnCallbackEndsIt) {
    ServedAgent served;
    ASSERT_EQ(served.listened, 0);
    TunnelHandPeer& agent = served.agent;
    ASSERT_EQ(P2PTunnelServer_Register_Port_Verify(abortOwnSession, nullptr), 0);
    gAbortingSid = agent.sid();
    gAbortReturned = false;
    agent.send({12, 0, 6, 0, 1, 0, 80, 0, 0, 0});  // PORT_VERIFY_REQS for port 80
    if (!eventually([] { return gAbortReturned.load(); })) {
        // A reader that waits for itself holds every stop for ever: nothing but the process's end ends it.
        ADD_FAILURE() << "the abort waits for the callback that called it";
        std::fflush(nullptr);
        std::_Exit(1);
    }
    EXPECT_TRUE(eventually([&agent] { return agent.saw(RDT_MSG_ABORT); }));
    P2PTunnelServer_Stop();
    EXPECT_EQ(P2PTunnelServerDeInitialize(), 0);
}

std::atomic<bool> gStatusHeld{false};
std::atomic<bool> gStatusCalled{false};

void holdStatus(int32_t, int32_t, void*) {
    gStatusCalled = true;
    while (gStatusHeld) std::this_thread::sleep_for(1ms);
}

// A start while the server's stop runs (it waits here for the application's status callback) is refused:
// a listen thread that it started would outlive the tables.
TEST(TunnelStops, AStartDuringTheStopIsRefused) {
    const StartedCore core;
    TunnelHandPeer agent(core, CHARA_PELX_DEVICE);
    const RejectingServer server(passAll);
    gStatusHeld = true;
    gStatusCalled = false;
    P2PTunnelServer_GetStatus(holdStatus, nullptr);
    agent.send(kLoginWithData);
    ASSERT_EQ(P2PTunnelServer_Listen(agent.sid(), kTunnelChannel), 0);
    agent.sendClose();
    ASSERT_TRUE(eventually([] { return gStatusCalled.load(); }));
    auto stopping = std::async(std::launch::async, [] { return P2PTunnelServerDeInitialize(); });
    ASSERT_TRUE(
        eventually([&] { return P2PTunnel_SetBufSize(agent.sid(), 1) == TUNNEL_ER_NOT_INITIALIZED; }));
    EXPECT_EQ(P2PTunnelServer_Start(""), TUNNEL_ER_NOT_INITIALIZED);
    gStatusHeld = false;
    EXPECT_EQ(stopping.get(), 0);
    P2PTunnelServer_GetStatus(nullptr, nullptr);
}

// Each role's stop refuses while the other role runs, and leaves it running.
TEST(TunnelStops, ARolesStopRefusesWhileTheOtherRoleRuns) {
    const StartedCore core;
    ASSERT_EQ(P2PTunnelSetConnectionOption(TUNNEL_CONNECT_MANUAL), 0);
    ASSERT_EQ(P2PTunnelAgentInitialize(4), 0);
    EXPECT_EQ(P2PTunnelServerDeInitialize(), TUNNEL_ER_NOT_INITIALIZED);
    EXPECT_EQ(P2PTunnel_SetBufSize(0, 1), TUNNEL_ER_INVALID_SID);  // still running
    EXPECT_EQ(P2PTunnelAgentDeInitialize(), 0);
    ASSERT_EQ(P2PTunnelServerInitialize(4), 0);
    ASSERT_EQ(P2PTunnelServer_Start(""), 0);
    EXPECT_EQ(P2PTunnelAgentDeInitialize(), TUNNEL_ER_NOT_INITIALIZED);
    EXPECT_EQ(P2PTunnel_SetBufSize(0, 1), TUNNEL_ER_INVALID_SID);
    P2PTunnelServer_Stop();
    EXPECT_EQ(P2PTunnelServerDeInitialize(), 0);
}

struct Role {
    const char* name;
    int32_t (*start)();
    int32_t (*stop)();
    int32_t (*otherStop)();
};

int32_t startAgent() {
    return P2PTunnelAgentInitialize(4);
}

int32_t startServer() {
    return P2PTunnelServerInitialize(4);
}

// The stop of the role that does not run, called over and over, never refuses the stop of the role that
// does: a refused stop touches nothing of the running role.
TEST(TunnelStops, TheOtherRolesStopNeverRefusesThisOnes) {
    const StartedCore core;
    ASSERT_EQ(P2PTunnelSetConnectionOption(TUNNEL_CONNECT_MANUAL), 0);
    const Role roles[] = {
        {"agent", startAgent, P2PTunnelAgentDeInitialize, P2PTunnelServerDeInitialize},
        {"server", startServer, P2PTunnelServerDeInitialize, P2PTunnelAgentDeInitialize},
    };
    for (const Role& role : roles) {
        SCOPED_TRACE(role.name);
        for (int round = 0; round < 30; ++round) {
            ASSERT_EQ(role.start(), 0) << round;
            std::atomic<bool> stopped{false};
            std::atomic<bool> spinning{false};
            std::thread other([&] {
                while (!stopped) {
                    EXPECT_EQ(role.otherStop(), TUNNEL_ER_NOT_INITIALIZED);
                    spinning = true;
                }
            });
            EXPECT_TRUE(eventually([&spinning] { return spinning.load(); }));
            const int32_t result = role.stop();
            stopped = true;
            other.join();
            if (result != 0) {
                EXPECT_EQ(role.stop(), 0);  // as the test began
            }
            ASSERT_EQ(result, 0) << round;
        }
    }
}

// The two roles' starts at once: one of them starts, and the other finds it started.
TEST(TunnelStops, OfTwoRolesStartedAtOnceOneStarts) {
    const StartedCore core;
    ASSERT_EQ(P2PTunnelSetConnectionOption(TUNNEL_CONNECT_MANUAL), 0);
    for (int round = 0; round < 20; ++round) {
        std::promise<void> go;
        const std::shared_future<void> start = go.get_future().share();
        auto agent = std::async(std::launch::async, [start] {
            start.wait();
            return P2PTunnelAgentInitialize(4);
        });
        auto server = std::async(std::launch::async, [start] {
            start.wait();
            return P2PTunnelServerInitialize(4);
        });
        go.set_value();
        const int32_t agentResult = agent.get();
        const int32_t serverResult = server.get();
        ASSERT_EQ(agentResult == 0, serverResult == TUNNEL_ER_ALREADY_INITIALIZED) << round;
        ASSERT_EQ(serverResult == 0, agentResult == TUNNEL_ER_ALREADY_INITIALIZED) << round;
        EXPECT_EQ(agentResult == 0 ? P2PTunnelAgentDeInitialize() : P2PTunnelServerDeInitialize(), 0);
    }
}

/// A listening socket on a free port of the loopback, which nothing accepts from.
int listenAnywhere() {
    const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in bound{};
    bound.sin_family = AF_INET;
    bound.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (bind(fd, reinterpret_cast<sockaddr*>(&bound), sizeof(bound)) != 0 || listen(fd, 4) != 0) {
        close(fd);
        return -1;
    }
    return fd;
}

uint16_t portOf(int fd) {
    sockaddr_in address{};
    socklen_t size = sizeof(address);
    getsockname(fd, reinterpret_cast<sockaddr*>(&address), &size);
    return ntohs(address.sin_port);
}

/// A listening socket whose queue of connections is full, with what fills it: a connect to it waits for
/// the system's time-out of minutes.
struct FullService {
    FullService() : fd(socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0)) {
        sockaddr_in bound{};
        bound.sin_family = AF_INET;
        bound.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        EXPECT_EQ(bind(fd, reinterpret_cast<sockaddr*>(&bound), sizeof(bound)), 0);
        EXPECT_EQ(listen(fd, 0), 0);
        socklen_t size = sizeof(bound);
        getsockname(fd, reinterpret_cast<sockaddr*>(&bound), &size);
        port = ntohs(bound.sin_port);
        filler = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        EXPECT_EQ(connect(filler, reinterpret_cast<sockaddr*>(&bound), sizeof(bound)), 0);
    }
    FullService(const FullService&) = delete;
    FullService& operator=(const FullService&) = delete;
    ~FullService() {
        close(filler);
        close(fd);
    }
    int fd;
    int filler = -1;
    uint16_t port = 0;
};

/// Whether a connection to the port waits for its first answer, as the system's table of sockets tells.
bool connecting(uint16_t port) {
    std::ifstream table("/proc/net/tcp");
    std::string line;
    std::getline(table, line);  // the heading
    while (std::getline(table, line)) {
        std::istringstream fields(line);
        std::string slot, local, remote, state;
        fields >> slot >> local >> remote >> state;
        constexpr const char* kSynSent = "02";
        if (state == kSynSent && std::stoul(remote.substr(remote.find(':') + 1), nullptr, 16) == port)
            return true;
    }
    return false;
}

// The agent asks for a connection to a service that takes none: the server's stop does not wait for the
// connect, which only the system's time-out would end.
TEST(TunnelStops, TheServersStopEndsASetupThatWaitsForALocalService) {
    ServedAgent served;
    ASSERT_EQ(served.listened, 0);
    TunnelHandPeer& agent = served.agent;
    const FullService service;
    agent.send(setupFor(3, service.port));
    ASSERT_TRUE(eventually([&service] { return connecting(service.port); }));
    const auto began = std::chrono::steady_clock::now();
    P2PTunnelServer_Stop();
    EXPECT_EQ(P2PTunnelServerDeInitialize(), 0);
    EXPECT_LT(std::chrono::steady_clock::now() - began, kPromptly);
}

// A server whose start failed is no server: the agent started next ignores a device's request to connect
// to a service of its own machine. The verification answer that follows the request tells when the agent
// has read it.
TEST(TunnelStops, AnAgentAfterAFailedServerStartConnectsNowhere) {
    const StartedCore core;
    ASSERT_EQ(P2PTunnelSetConnectionOption(TUNNEL_CONNECT_AUTO), 0);
    ASSERT_EQ(P2PTunnelServerInitialize(4), TUNNEL_ER_INITIALIZE_FAIL);  // the core runs already
    const int service = listenAnywhere();
    ASSERT_GE(service, 0);
    TunnelHandPeer device(core, CHARA_PELX_CLIENT);
    const int32_t sid = attach(device, true);
    ASSERT_EQ(sid, device.sid());
    auto mapping = std::async(std::launch::async, [sid] { return P2PTunnelAgent_PortMapping(sid, 0, 80); });
    // The agent's verification request follows its login.
    ASSERT_TRUE(eventually([&device] { return device.received().size() >= kEmptyLoginAuth.size() + 10; }));
    const std::string request = device.received().substr(kEmptyLoginAuth.size());
    ASSERT_EQ(request[0], 12);  // PORT_VERIFY_REQS
    device.send(setupFor(7, portOf(service)));
    std::vector<uint8_t> answer = {13, 0, 6, 0};
    answer.insert(answer.end(), request.begin() + 4, request.begin() + 8);  // its number and port
    answer.push_back(1);                                                    // valid
    answer.push_back(0);
    device.send(answer);
    EXPECT_GE(mapping.get(), 0);
    pollfd waiting{service, POLLIN, 0};
    EXPECT_EQ(poll(&waiting, 1, 0), 0) << "the agent connected to its own service";
    close(service);
    EXPECT_EQ(P2PTunnelAgentDeInitialize(), 0);
}

}  // namespace
