// The LAN-direct choice at accept against servers and devices played by hand in this process: its waits
// end on the mapping's stop whatever they do, and the direct channels of every session are all served.
#include <arpa/inet.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <future>
#include <optional>
#include <string>
#include <vector>

#include "Support/log_capture.h"
#include "Support/wall_clock.h"
#include "Tunnel/hand_peer_support.h"
#include "Tunnel/holdings.h"
#include "Tunnel/tunnel_sockets.h"
#include "pelx/tunnel_agent.h"

namespace {

using namespace test;

constexpr uint8_t kTunnelChannel = HandPeer::kChannel;
/// The device's port, on the hand-made peer's address, which is the loopback.
constexpr uint16_t kServicePort = 18086;
constexpr uint16_t kMappedPort = 28086;
/// A second mapping of the session, whose verification holds the session's one.
constexpr uint16_t kOtherMappedPort = 28087;
/// Far below the second that each wait of the choice may last by itself.
constexpr auto kPromptly = std::chrono::milliseconds(500);

constexpr uint8_t kPortVerifyRequest = 12;
constexpr uint8_t kPortVerifyAnswer = 13;

/// The port verification requests among the tunnel's messages that the agent sent: each one's body.
std::vector<std::string> verifyRequests(const TunnelHandPeer& server) {
    const std::string bytes = server.received();
    std::vector<std::string> requests;
    for (size_t at = 0; at + 4 <= bytes.size();) {
        const auto length = static_cast<size_t>(static_cast<uint8_t>(bytes[at + 2]) |
                                                static_cast<uint8_t>(bytes[at + 3]) << 8);
        if (at + 4 + length > bytes.size()) break;
        if (static_cast<uint8_t>(bytes[at]) == kPortVerifyRequest)
            requests.push_back(bytes.substr(at + 4, length));
        at += 4 + length;
    }
    return requests;
}

/// The `n`th request (from 0), once it has come.
std::optional<std::string> verifyRequest(const TunnelHandPeer& server, size_t n) {
    std::optional<std::string> request;
    if (eventually([&] {
            const std::vector<std::string> requests = verifyRequests(server);
            if (requests.size() > n) request = requests[n];
            return request.has_value();
        })) {
        return request;
    }
    return std::nullopt;
}

/// Lets the `n`th request's port be reached: false when the request never came.
bool answerVerification(TunnelHandPeer& server, size_t n) {
    const std::optional<std::string> request = verifyRequest(server, n);
    if (!request || request->size() != 6) return false;
    std::vector<uint8_t> answer = {kPortVerifyAnswer, 0, 6, 0};
    answer.insert(answer.end(), request->begin(), request->begin() + 4);  // its random ID and port
    answer.insert(answer.end(), {1, 0});
    server.send(answer);
    return true;
}

/// A device's port that takes no connection: its queue's one place is taken by a first connection that
/// nobody accepts, so that later ones are never answered.
struct SilentPort {
    SilentPort() {
        EXPECT_GE(listener, 0);
        EXPECT_GE(filler, 0);
    }
    SilentPort(const SilentPort&) = delete;
    SilentPort& operator=(const SilentPort&) = delete;
    ~SilentPort() {
        close(filler);
        close(listener);
    }

    int listener = listenOn(kServicePort, INADDR_LOOPBACK, 0);
    int filler = connectTo(kServicePort);
};

/// The agent, with its LAN-direct path, for as long as it lives or until the test stops it.
struct LanAgent {
    LanAgent() {
        EXPECT_EQ(P2PTunnelSetConnectionOption(TUNNEL_CONNECT_MANUAL), 0);
        EXPECT_EQ(P2PTunnelAgentInitialize2(4, 1), 0);
    }
    LanAgent(const LanAgent&) = delete;
    LanAgent& operator=(const LanAgent&) = delete;
    ~LanAgent() {
        if (running) {
            EXPECT_EQ(P2PTunnelAgentDeInitialize(), 0);
        }
    }
    bool running = true;
};

/// The agent attached to the hand-made server's LAN session, logged in: the SID, or the error.
int32_t attach(TunnelHandPeer& server, bool portVerify) {
    server.send(loginPass(portVerify));
    return P2PTunnelAgent_Attach_Connect(server.sid(), kTunnelChannel, nullptr, 0, nullptr);
}

/// What the connection's next read meets: 0 for its end, else the read's errno; a bounded wait.
int endOf(int fd) {
    const timeval bound{static_cast<time_t>(kPatience.count() / 1000), 0};
    setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &bound, sizeof(bound));
    char byte = 0;
    const ssize_t got = recv(fd, &byte, 1, 0);
    return got == 0 ? 0 : got > 0 ? -1 : errno;
}

/// Where the choice waits when the stop comes: for the server's verdict; between tries, while the verdict
/// that another call asked for is out; or for the device's answer to the direct connect.
enum class Phase { Verification, Pause, Connect };
enum class Stop { Mapping, Agent };

struct StopCase {
    const char* name;
    Phase phase;
    Stop stop;
};

void PrintTo(const StopCase& c, std::ostream* out) {
    *out << c.name;
}

class TunnelLanDirectChoiceStop : public testing::TestWithParam<StopCase> {};

// A connection accepted on a LAN-direct mapping waits for the server's verdict on its port, which a
// silent server never gives, between its tries while another verdict is out, or for a device that never
// answers the direct connect. The mapping's stop, and the agent's, end that wait: the stop returns at once,
// the connection goes no further, and nothing of it is left.
TEST_P(TunnelLanDirectChoiceStop, EndsTheWaitsOfTheChoiceAtOnce) {
    const StopCase c = GetParam();
    const LogCapture log;  // the module's log files would count as descriptors left behind
    const SilentPort device;
    const StartedCore core;
    TunnelHandPeer server(core, CHARA_PELX_CLIENT, {.path = pelx::kPathLan});
    LanAgent agent;
    const int32_t sid = attach(server, true);
    ASSERT_EQ(sid, server.sid());
    std::future<int32_t> mapping = std::async(
        std::launch::async, [sid] { return P2PTunnelAgent_PortMapping(sid, kMappedPort, kServicePort); });
    ASSERT_TRUE(answerVerification(server, 0));
    const int32_t index = mapping.get();
    ASSERT_GE(index, 0);
    // A second mapping's verdict, which the server never gives, holds the session's one verification.
    std::future<int32_t> other;
    if (c.phase == Phase::Pause) {
        other = std::async(std::launch::async,
                           [sid] { return P2PTunnelAgent_PortMapping(sid, kOtherMappedPort, kServicePort); });
        ASSERT_TRUE(verifyRequest(server, 1).has_value());
    }
    const Holdings before = Holdings::now();
    const int client = connectTo(kMappedPort);
    ASSERT_GE(client, 0);
    switch (c.phase) {
        case Phase::Verification:
            ASSERT_TRUE(verifyRequest(server, 1).has_value());
            break;
        case Phase::Pause:
            // Its first try finds the other verification out, at once.
            ASSERT_TRUE(eventually([client] { return acceptedOn(kMappedPort, client); }));
            break;
        case Phase::Connect:
            ASSERT_TRUE(answerVerification(server, 1));
            ASSERT_TRUE(log.waitFor("LAN direct socket"));
            break;
    }
    const auto started = std::chrono::steady_clock::now();
    if (c.stop == Stop::Mapping) {
        P2PTunnelAgent_StopPortMapping(static_cast<uint32_t>(index));
    } else {
        EXPECT_EQ(P2PTunnelAgentDeInitialize(), 0);
        agent.running = false;
    }
    EXPECT_LT(std::chrono::steady_clock::now() - started, kPromptly);
    const int error = endOf(client);
    EXPECT_TRUE(error == 0 || error == ECONNRESET) << "errno " << error;
    close(client);
    if (other.valid() && c.stop == Stop::Mapping) {
        EXPECT_TRUE(answerVerification(server, 1));
        const int32_t second = other.get();
        EXPECT_GE(second, 0);
        P2PTunnelAgent_StopPortMapping(static_cast<uint32_t>(second));
    } else if (other.valid()) {
        EXPECT_LT(other.get(), 0);  // ended by the agent's stop
    }
    EXPECT_TRUE(before.outlivedByNothing());
}

INSTANTIATE_TEST_SUITE_P(
    Waits, TunnelLanDirectChoiceStop,
    testing::Values(StopCase{"VerificationByMappingStop", Phase::Verification, Stop::Mapping},
                    StopCase{"VerificationByAgentStop", Phase::Verification, Stop::Agent},
                    StopCase{"PauseByMappingStop", Phase::Pause, Stop::Mapping},
                    StopCase{"PauseByAgentStop", Phase::Pause, Stop::Agent},
                    StopCase{"ConnectByMappingStop", Phase::Connect, Stop::Mapping},
                    StopCase{"ConnectByAgentStop", Phase::Connect, Stop::Agent}),
    [](const auto& test) { return std::string(test.param.name); });

/// The device's service: sends back each byte.
void echo(int fd) {
    char byte = 0;
    while (recv(fd, &byte, 1, 0) == 1) {
        if (send(fd, &byte, 1, MSG_NOSIGNAL) != 1) return;
    }
}

/// Whether a byte sent on the connection comes back, within the patience.
bool echoes(int fd, char byte) {
    const timeval bound{static_cast<time_t>(kPatience.count() / 1000), 0};
    setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &bound, sizeof(bound));
    char back = 0;
    return send(fd, &byte, 1, MSG_NOSIGNAL) == 1 && recv(fd, &back, 1, 0) == 1 && back == byte;
}

/// Two LAN sessions of the agent, each with a LAN-direct mapping to the device's echo service.
struct TwoLanSessions {
    static constexpr uint16_t kMapped[2] = {28088, 28089};

    TwoLanSessions() {
        for (size_t i = 0; i < 2; ++i) {
            EXPECT_EQ(attach(*servers[i], false), servers[i]->sid());
            EXPECT_GE(P2PTunnelAgent_PortMapping(servers[i]->sid(), kMapped[i], kServicePort), 0);
        }
    }

    /// A hand-made server on a LAN session of its own, told apart by its random ID.
    std::unique_ptr<TunnelHandPeer> lanServer(uint32_t id) const {
        return std::make_unique<TunnelHandPeer>(
            core, CHARA_PELX_CLIENT, Wiring{.path = pelx::kPathLan, .id = {id, id, RANDOM_ID_64_BYTES}});
    }

    /// A local client of the session's mapping whose byte came back, so that its channel runs; -1 else.
    int openChannel(size_t session) {
        const int fd = connectTo(kMapped[session]);
        if (fd >= 0 && echoes(fd, 'a')) return fd;
        if (fd >= 0) close(fd);
        return -1;
    }

    const LocalService device{kServicePort, echo, INADDR_LOOPBACK};
    const StartedCore core;
    std::unique_ptr<TunnelHandPeer> servers[2] = {lanServer(1), lanServer(2)};
    LanAgent agent;
};

// More direct channels than one session can have run over two sessions at once: the LAN-direct thread
// watches them all, and every one of them still carries bytes both ways.
TEST(TunnelLanDirectChannels, AsManyAsTwoSessionsHoldAreAllServed) {
    TwoLanSessions lan;
    constexpr size_t kEach = 129;  // two a channel to watch: past what one session's 256 channels need
    std::vector<int> clients;
    for (size_t i = 0; i < 2 * kEach; ++i) {
        const int fd = lan.openChannel(i % 2);
        ASSERT_GE(fd, 0) << "channel " << i;
        clients.push_back(fd);
    }
    for (size_t i = 0; i < clients.size(); ++i) EXPECT_TRUE(echoes(clients[i], 'b')) << "channel " << i;
    for (const int fd : clients) close(fd);
}

/// Sets the wall clock forward for as long as it lives.
struct LaterClock {
    explicit LaterClock(std::chrono::milliseconds by) : by_(by) { shiftWallClock(by_); }
    LaterClock(const LaterClock&) = delete;
    LaterClock& operator=(const LaterClock&) = delete;
    ~LaterClock() { shiftWallClock(-by_); }

private:
    std::chrono::milliseconds by_;
};

// A session's last input or output is the last time that one of its channels moved bytes: the bytes of
// another session's direct channel leave it as it was.
TEST(TunnelLanDirectChannels, AnIdleSessionsLastIOTimeStaysWhileAnotherMovesBytes) {
    TwoLanSessions lan;
    const int idle = lan.openChannel(0);
    const int busy = lan.openChannel(1);
    ASSERT_GE(idle, 0);
    ASSERT_GE(busy, 0);
    const int32_t idleSince = P2PTunnel_LastIOTime(lan.servers[0]->sid());
    ASSERT_GT(idleSince, 0);
    constexpr auto kLater = std::chrono::seconds(100);
    const LaterClock later(kLater);
    for (int round = 0; round < 3; ++round) EXPECT_TRUE(echoes(busy, 'c'));
    EXPECT_GE(P2PTunnel_LastIOTime(lan.servers[1]->sid()), idleSince + kLater.count());
    EXPECT_EQ(P2PTunnel_LastIOTime(lan.servers[0]->sid()), idleSince);
    EXPECT_TRUE(echoes(idle, 'd'));
    EXPECT_GE(P2PTunnel_LastIOTime(lan.servers[0]->sid()), idleSince + kLater.count());
    close(idle);
    close(busy);
}

}  // namespace
