// The tunnel's life cycle: a start whose thread cannot start, the core's late word of an earlier session on
// a SID, an abort that comes as its stream's destroy ends or before it begins, and a mapping whose session
// ends before its accept thread's first step.
#include <dirent.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <unistd.h>

#include <cstring>
#include <future>
#include <tuple>
#include <utility>

#include "Inner/Tunnel/seams.h"
#include "Support/session_pair.h"
#include "Support/waiting.h"
#include "Tunnel/tunnel_support.h"
#include "module/state.h"
#include "pelx/rdt.h"
#include "pelx/tunnel_agent.h"
#include "pelx/tunnel_server.h"
#include "protocol/messages.h"

namespace {

using namespace test;
using namespace pelx::tunnel;

constexpr uint8_t kChannel = 1;
constexpr int32_t kWaitMs = 20000;
constexpr uint32_t kDefaultStreams = 128;
/// Two streams a stream table: an ID that one stream frees is the one that the next takes.
constexpr uint32_t kTwoStreams = 2;
constexpr int32_t kSessions = 8;
constexpr uint16_t kVerifiedPort = 80;
constexpr uint16_t kRandomId = 0x1234;
constexpr uint16_t kMappedPort = 28170;
constexpr uint16_t kServicePort = 18170;

size_t threadCount() {
    size_t count = 0;
    DIR* tasks = opendir("/proc/self/task");
    if (tasks == nullptr) return 0;
    while (const dirent* entry = readdir(tasks)) count += entry->d_name[0] != '.' ? 1 : 0;
    closedir(tasks);
    return count;
}

/// The connection option for the test's length.
class Option {
public:
    explicit Option(P2PTunnelConnectionType type) { P2PTunnelSetConnectionOption(type); }
    Option(const Option&) = delete;
    Option& operator=(const Option&) = delete;
    ~Option() { P2PTunnelSetConnectionOption(TUNNEL_CONNECT_AUTO); }
};

// Each of the agent's three threads, and the server's one, fails to start in turn: the start answers so,
// leaves no thread of its own running and nothing initialised, so that no stop is owed and the next start
// succeeds.
TEST(TunnelStart, AThreadThatCannotStartUndoesTheStart) {
    const StartedCore core;
    const Option manual(TUNNEL_CONNECT_MANUAL);
    const size_t before = threadCount();
    struct Row {
        bool server;
        int failing;
    };
    for (const Row row : {Row{false, 1}, Row{false, 2}, Row{false, 3}, Row{true, 1}}) {
        SCOPED_TRACE(testing::Message() << (row.server ? "server" : "agent") << ", thread " << row.failing);
        seams::failThreadStart(row.failing);
        EXPECT_EQ(row.server ? P2PTunnelServerInitialize(1) : P2PTunnelAgentInitialize(1),
                  TUNNEL_ER_TASK_CREATE_FAIL);
        seams::failThreadStart(0);
        EXPECT_EQ(row.server ? P2PTunnelServerDeInitialize() : P2PTunnelAgentDeInitialize(),
                  TUNNEL_ER_NOT_INITIALIZED);
        EXPECT_TRUE(eventually([&] { return threadCount() == before; })) << threadCount() << " " << before;
    }
    ASSERT_EQ(P2PTunnelAgentInitialize(1), TUNNEL_ER_NoERROR);
    EXPECT_EQ(P2PTunnelAgentDeInitialize(), TUNNEL_ER_NoERROR);
}

/// Writes one tunnel message whole.
bool sendMessage(int32_t id, uint8_t type, const void* body, uint16_t size) {
    char bytes[sizeof(P2PTunnel_Header) + 64] = {};
    const P2PTunnel_Header header{type, 0, size};
    std::memcpy(bytes, &header, sizeof(header));
    std::memcpy(bytes + sizeof(header), body, size);
    const int32_t total = static_cast<int32_t>(sizeof(header) + size);
    return RDT_Write(id, bytes, total) == total && RDT_Flush(id) == 0;
}

/// Reads exactly the size: false on the stream's failure.
bool readExactly(int32_t id, void* buffer, int32_t size) {
    for (int32_t have = 0; have < size;) {
        const int32_t got = RDT_Read(id, static_cast<char*>(buffer) + have, size - have, kWaitMs);
        if (got <= 0) return false;
        have += got;
    }
    return true;
}

/// A hand-made agent's login on its end of the pair: its stream, or -1.
int32_t logIn(int32_t sid) {
    const int32_t id = RDT_Create(sid, kWaitMs, kChannel);
    if (id < 0) return -1;
    const int32_t auth[2] = {kTunnelVersion, 0};
    uint8_t answer[sizeof(P2PTunnel_Header) + sizeof(st_LoginRespInfo3)];
    if (!sendMessage(id, TUNNEL_CMD_LOGIN_AUTH, auth, sizeof(auth)) ||
        !readExactly(id, answer, sizeof(answer)) || answer[0] != TUNNEL_CMD_LOGIN_PASS) {
        RDT_Abort(id);
        return -1;
    }
    return id;
}

// The core's word that a session on the SID ended comes once the SID carries a connected session with a
// tunnel session on it, as a word of the SID's earlier session does that comes late: the tunnel session
// serves on, and answers a verification request.
TEST(TunnelSessionStatus, ALateEndOfAnEarlierSessionLeavesTheSidsTunnelSessionServing) {
    SessionPair pair(CHARA_PELX_DEVICE);
    ASSERT_LT(pair.a.sid, kSessions);
    const Option manual(TUNNEL_CONNECT_MANUAL);
    ASSERT_EQ(P2PTunnelServerInitialize(kSessions), TUNNEL_ER_NoERROR);
    ASSERT_EQ(P2PTunnelServer_Start(""), TUNNEL_ER_NoERROR);
    auto agent = std::async(std::launch::async, [&] { return logIn(pair.b.sid); });
    EXPECT_EQ(P2PTunnelServer_Listen(pair.a.sid, kChannel), TUNNEL_ER_NoERROR);
    const int32_t id = agent.get();
    ASSERT_GE(id, 0);

    Tunnel_SessionStatusCB(pair.a.sid, PELX_ER_SESSION_CLOSE_BY_REMOTE);
    const st_PortVerify request{kRandomId, kVerifiedPort, 0, 0};
    EXPECT_TRUE(sendMessage(id, TUNNEL_CMD_PORT_VERIFY_REQS, &request, sizeof(request)));
    uint8_t answer[sizeof(P2PTunnel_Header) + sizeof(st_PortVerify)] = {};
    EXPECT_TRUE(readExactly(id, answer, sizeof(answer)));
    st_PortVerify verdict{};
    std::memcpy(&verdict, answer + sizeof(P2PTunnel_Header), sizeof(verdict));
    EXPECT_EQ(answer[0], TUNNEL_CMD_PORT_VERIFY_RESP);
    EXPECT_EQ(verdict.randomId, kRandomId);
    EXPECT_EQ(verdict.isVaild, 1);

    RDT_Abort(id);
    P2PTunnelServer_Stop();
    EXPECT_EQ(P2PTunnelServerDeInitialize(), TUNNEL_ER_NoERROR);
}

/// A stream on each end of the pair, on the channel: (a's, b's).
std::pair<int32_t, int32_t> streamsOn(const SessionPair& pair, uint8_t channel) {
    auto theirs = std::async(std::launch::async, [&] { return RDT_Create(pair.b.sid, kWaitMs, channel); });
    const int32_t mine = RDT_Create(pair.a.sid, kWaitMs, channel);
    return {mine, theirs.get()};
}

/// Whether the stream is there and takes bytes.
bool alive(int32_t id) {
    st_RDT_Status status{};
    return RDT_Status_Check(id, &status) == 0 && RDT_Write(id, "x", 1) == 1;
}

/// RDT with a table of two streams, so that an ID that one stream frees is the one that the next takes, and
/// a stream on each end of a session pair: `mine` and `theirs`.
class TwoStreams {
public:
    TwoStreams() {
        if (rdt_.started == static_cast<int32_t>(kTwoStreams))
            std::tie(mine, theirs) = streamsOn(pair_, kChannel);
    }
    TwoStreams(const TwoStreams&) = delete;
    TwoStreams& operator=(const TwoStreams&) = delete;

    bool made() const { return mine >= 0 && theirs >= 0; }
    /// The next two streams, which take the IDs that were freed; one of them must be mine's.
    std::pair<int32_t, int32_t> next() const { return streamsOn(pair_, kChannel + 1); }

    int32_t mine = -1;
    int32_t theirs = -1;

private:
    struct Limit {
        Limit() { RDT_Set_Max_Channel_Number(kTwoStreams); }
        Limit(const Limit&) = delete;
        Limit& operator=(const Limit&) = delete;
        ~Limit() { RDT_Set_Max_Channel_Number(kDefaultStreams); }
    };
    struct Started {
        Started() = default;
        Started(const Started&) = delete;
        Started& operator=(const Started&) = delete;
        ~Started() { RDT_DeInitialize(); }
        int32_t started = RDT_Initialize();
    };
    Limit limit_;
    SessionPair pair_;
    Started rdt_;
};

/// Both streams are there and take bytes; then they are aborted.
void expectAliveThenAbort(std::pair<int32_t, int32_t> streams) {
    EXPECT_TRUE(alive(streams.first));
    EXPECT_TRUE(alive(streams.second));
    RDT_Abort(streams.first);
    RDT_Abort(streams.second);
}

// A stop asks for the abort of a stream whose graceful end is under way, just as the destroy ends by itself
// and RDT gives the freed ID to the next stream: the abort leaves that stream alone.
TEST(TunnelStreamGate, AnAbortAsTheDestroyEndsLeavesTheNextStreamOnTheIdAlone) {
    const TwoStreams streams;
    ASSERT_TRUE(streams.made());
    StreamGate gate;
    gate.open(streams.mine);
    seams::destroys.arm();
    seams::generationAborts.arm();
    auto ending = std::async(std::launch::async, [&gate] { return gate.end(false); });
    seams::destroys.waitEntered();
    auto asking = std::async(std::launch::async, [&gate] { gate.askAbort(); });
    seams::generationAborts.waitEntered();
    seams::destroys.release();
    char byte = 0;
    EXPECT_LT(RDT_Read(streams.theirs, &byte, 1, kWaitMs), 0);  // the peer reads to the end
    EXPECT_EQ(ending.get(), 0);
    RDT_Abort(streams.theirs);

    const auto next = streams.next();
    EXPECT_TRUE(next.first == streams.mine || next.second == streams.mine);
    seams::generationAborts.release();
    asking.get();
    expectAliveThenAbort(next);
}

// A stop asks for the abort of a stream whose graceful end has chosen the destroy but not yet begun it: the
// abort ends the stream, and RDT gives the freed ID to the next, which the destroy that follows leaves alone.
TEST(TunnelStreamGate, ADestroyThatAnAbortOvertookLeavesTheNextStreamOnTheIdAlone) {
    const TwoStreams streams;
    ASSERT_TRUE(streams.made());
    StreamGate gate;
    gate.open(streams.mine);
    seams::destroys.arm();
    auto ending = std::async(std::launch::async, [&gate] { return gate.end(false); });
    seams::destroys.waitEntered();
    gate.askAbort();
    RDT_Abort(streams.theirs);

    const auto next = streams.next();
    EXPECT_TRUE(next.first == streams.mine || next.second == streams.mine);
    seams::destroys.release();
    EXPECT_EQ(ending.get(), RDT_ER_INVALID_RDT_ID);
    expectAliveThenAbort(next);
}

// A mapping's accept thread takes its first step only once the tunnel session that the mapping was made on
// has ended and the next has begun on the SID: a connection accepted then is closed, not made a channel of
// the next session.
TEST(TunnelMapping, BelongsToTheSessionThatItWasMadeOn) {
    SessionPair pair;
    const Option manual(TUNNEL_CONNECT_MANUAL);
    ASSERT_EQ(P2PTunnelAgentInitialize(kSessions), TUNNEL_ER_NoERROR);
    const auto attach = [&] {
        auto server = std::async(std::launch::async, [&] { return passLogin(pair.b.sid, kChannel); });
        EXPECT_EQ(P2PTunnelAgent_Attach_Connect(pair.a.sid, kChannel, nullptr, 0, nullptr), pair.a.sid);
        return server.get();
    };
    const int32_t first = attach();
    ASSERT_GE(first, 0);
    seams::threadBodies.arm();
    const int32_t mapping = P2PTunnelAgent_PortMapping(pair.a.sid, kMappedPort, kServicePort);
    ASSERT_GE(mapping, 0);
    seams::threadBodies.waitEntered();
    EXPECT_EQ(P2PTunnelAgent_Abort(pair.a.sid), TUNNEL_ER_NoERROR);
    RDT_Abort(first);
    const int32_t second = attach();
    seams::threadBodies.release();

    const int fd = connectTo(kMappedPort);
    ASSERT_GE(fd, 0);
    pollfd watch{fd, POLLIN, 0};
    EXPECT_EQ(poll(&watch, 1, static_cast<int>(kPatience.count())), 1);
    char byte = 0;
    EXPECT_LE(recv(fd, &byte, 1, 0), 0);
    close(fd);
    P2PTunnelAgent_StopPortMapping(static_cast<uint32_t>(mapping));
    if (second >= 0) RDT_Abort(second);
    EXPECT_EQ(P2PTunnelAgentDeInitialize(), TUNNEL_ER_NoERROR);
}

}  // namespace
