// The tunnel's calls that wait, against a hand-made peer of the other role that misbehaves on its stream:
// one that never answers, answers half a message, answers twice, or answers with what the other side says.
// Each call ends by its own time-out, or soon after the stop, abort or de-initialisation that its header
// names, and answers a code of its header: 0 only for what happened.
#include <gmock/gmock.h>

#include <cstring>
#include <functional>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "Support/session_pair.h"
#include "Support/waiting_call.h"
#include "Tunnel/tunnel_support.h"
#include "misbehaviour.h"
#include "pelx/rdt.h"
#include "reliability/receive_list.h"
#include "scope.h"

namespace {

using namespace test;

constexpr uint8_t kChannel = kTunnelChannel;

/// What the hand-made peer writes once its stream is up: a message of the other role, cut or doubled.
enum class Answer {
    kNoStream,      ///< it lives, and never makes its stream
    kNothing,       ///< it lives and reads, and says nothing
    kHalf,          ///< the first half of its message, and then nothing
    kTwice,         ///< its message, and the same again
    kOtherRoles,    ///< what the library's own role would say
    kThenCloses,    ///< its message, and then it ends its stream, and the test its session
    kThenFloods,    ///< its message, and then data and ends of channels that were never set up
    kIgnoresPause,  ///< its message, a channel to the local service, and data on it past any PAUSE
    kReadsNothing,  ///< its message, and then it lives on and reads nothing
    kCarries,       ///< its message, and then it takes every message and counts the DATA that it carried
};

const std::vector<uint8_t> kLoginPassed = {8, 0, 8, 0, 0, 0, 0, 0, 0, 0, 0, 0};
const std::vector<uint8_t> kEmptyLogin = {7, 0, 8, 0, 0, 7, 3, 4, 0, 0, 0, 0};

/// The peer on `b` of the pair: its stream, made against the library's, and what it writes.
class HandPeer {
public:
    HandPeer(int32_t sid, const std::vector<uint8_t>& message, const std::vector<uint8_t>& othersMessage,
             Answer answer)
        : thread_([=, this] { run(sid, message, othersMessage, answer); }) {}
    HandPeer(const HandPeer&) = delete;
    HandPeer& operator=(const HandPeer&) = delete;
    ~HandPeer() {
        done_ = true;
        thread_.join();
    }

    /// Lets a peer that aborts go on.
    void taken() { taken_ = true; }

    /// Whether its stream is up.
    bool made() const { return made_; }

    /// Whether all of its flood was acknowledged.
    bool flooded() const { return flooded_; }

    /// How much of the data past PAUSE it has written so far.
    uint64_t sent() const { return sent_; }

    /// Its own stream, once made; -1 before.
    int32_t stream() const { return stream_; }

    /// How many bytes of DATA came in the order of the pattern of kCarriedSeed, on any channel, up to the
    /// first that did not.
    uint64_t carried() const { return carried_; }

    static constexpr uint32_t kFloodMessages = 60000;
    static constexpr uint64_t kIgnoredBytes = 160u << 20;
    static constexpr uint16_t kServicePort = 18095;
    static constexpr uint16_t kFloodBytes = 1000;
    static constexpr uint32_t kCarriedSeed = 9;

private:
    void run(int32_t sid, const std::vector<uint8_t>& message, const std::vector<uint8_t>& othersMessage,
             Answer answer) {
        if (answer == Answer::kNoStream) return;
        const int32_t id = RDT_Create(sid, 20000, kChannel);
        if (id < 0) return;
        stream_ = id;
        made_ = true;
        const auto write = [id](const std::vector<uint8_t>& bytes, size_t size) {
            RDT_Write(id, reinterpret_cast<const char*>(bytes.data()), static_cast<int32_t>(size));
            RDT_Flush(id);
        };
        if (answer == Answer::kHalf) write(message, message.size() / 2);
        if (answer == Answer::kTwice) {
            write(message, message.size());
            write(message, message.size());
        }
        if (answer == Answer::kOtherRoles) write(othersMessage, othersMessage.size());
        if (answer == Answer::kThenFloods) {
            write(message, message.size());
            std::vector<uint8_t> data(4 + kFloodBytes, 'd');
            for (uint32_t n = 0; n < kFloodMessages && !done_; ++n) {
                const uint8_t type = n % 100 == 99 ? 4 : 2;  // DATA_CLOSE among the DATA
                const uint8_t head[] = {type, static_cast<uint8_t>(n), kFloodBytes & 0xFF, kFloodBytes >> 8};
                std::memcpy(data.data(), head, sizeof head);
                write(data, type == 2 ? data.size() : 4);
            }
            st_RDT_Status status{};
            while (!done_ && RDT_Status_Check(id, &status) == 0 && status.BufSizeInSendQueue > 0) {
                std::this_thread::sleep_for(1ms);
            }
            flooded_ = true;
        }
        if (answer == Answer::kIgnoresPause) {
            write(message, message.size());
            std::vector<uint8_t> setup(4 + 52, 0);
            const uint8_t head[] = {1, 1, 52, 0, 2, 0, kServicePort >> 8, kServicePort & 0xFF, 127, 0, 0, 1};
            std::memcpy(setup.data(), head, sizeof head);
            write(setup, setup.size());
            std::vector<uint8_t> data(4 + 8192, 'p');
            const uint8_t dataHead[] = {2, 1, 0x00, 0x20};  // DATA on channel 1, 8192 bytes
            std::memcpy(data.data(), dataHead, sizeof dataHead);
            for (; sent_ < kIgnoredBytes && !done_; sent_ += 8192) {
                if (RDT_Write(id, reinterpret_cast<const char*>(data.data()),
                              static_cast<int32_t>(data.size())) < 0)
                    break;
            }
            flooded_ = true;
        }
        if (answer == Answer::kReadsNothing) {
            write(message, message.size());
            while (!done_) std::this_thread::sleep_for(10ms);
        }
        if (answer == Answer::kCarries) {
            write(message, message.size());
            carry(id);
            RDT_Abort(id);
            return;
        }
        if (answer == Answer::kThenCloses) {
            write(message, message.size());
            // Once the library's side has taken the message.
            while (!done_ && !taken_) std::this_thread::sleep_for(1ms);
            RDT_Abort(id);
            return;
        }
        char bytes[4096];
        while (!done_) {
            const int32_t got = RDT_Read(id, bytes, sizeof bytes, 50);
            if (got < 0 && got != RDT_ER_TIMEOUT) break;
        }
        RDT_Abort(id);
    }

    void carry(int32_t id) {
        std::vector<uint8_t> held;
        char bytes[16384];
        bool inOrder = true;
        while (!done_) {
            const int32_t got = RDT_Read(id, bytes, sizeof bytes, 50);
            if (got == RDT_ER_TIMEOUT) continue;
            if (got < 0) return;
            held.insert(held.end(), bytes, bytes + got);
            size_t at = 0;
            while (held.size() - at >= 4) {
                const size_t length = held[at + 2] | size_t{held[at + 3]} << 8;
                if (held.size() - at < 4 + length) break;
                for (size_t i = 0; held[at] == 2 && inOrder && i < length; ++i) {  // DATA
                    inOrder = held[at + 4 + i] == tunnelByte(kCarriedSeed, carried_);
                    if (inOrder) ++carried_;
                }
                at += 4 + length;
            }
            held.erase(held.begin(), held.begin() + static_cast<std::ptrdiff_t>(at));
        }
    }

    std::atomic<bool> done_{false};
    std::atomic<bool> taken_{false};
    std::atomic<bool> flooded_{false};
    std::atomic<uint64_t> sent_{0};
    std::atomic<bool> made_{false};
    std::atomic<int32_t> stream_{-1};
    std::atomic<uint64_t> carried_{0};
    std::thread thread_;
};

/// The server that answers the agent's login.
struct ServerPeer : HandPeer {
    ServerPeer(int32_t sid, Answer answer) : HandPeer(sid, kLoginPassed, kEmptyLogin, answer) {}
};

/// The agent that logs in at the library's server.
struct AgentPeer : HandPeer {
    AgentPeer(int32_t sid, Answer answer) : HandPeer(sid, kEmptyLogin, kLoginPassed, answer) {}
};

/// The hand-made peer of the other role than the library's, on `b`.
struct OtherRole {
    OtherRole(int32_t sid, bool libraryServes, Answer answer) {
        if (libraryServes) {
            agent.emplace(sid, answer);
        } else {
            server.emplace(sid, answer);
        }
    }

    bool made() const { return server ? server->made() : agent->made(); }

    std::optional<ServerPeer> server;
    std::optional<AgentPeer> agent;
};

/// The library's tunnel in one role, on `a`, for the rig's life.
struct Rig {
    explicit Rig(bool server) : server_(server) {
        EXPECT_EQ(P2PTunnelSetConnectionOption(TUNNEL_CONNECT_MANUAL), 0);
        if (server_) {
            EXPECT_EQ(P2PTunnelServerInitialize(4), 0);
            EXPECT_EQ(P2PTunnelServer_Start(""), 0);
        } else {
            EXPECT_EQ(P2PTunnelAgentInitialize(4), 0);
        }
    }
    Rig(const Rig&) = delete;
    Rig& operator=(const Rig&) = delete;
    ~Rig() {
        deinitialise();
        P2PTunnelSetConnectionOption(TUNNEL_CONNECT_AUTO);  // the default, which other tests expect
    }

    /// Its answer; the first one only counts, as the rig's end de-initialises once.
    int32_t deinitialise() {
        if (ended_) return 0;
        ended_ = true;
        if (!server_) return P2PTunnelAgentDeInitialize();
        P2PTunnelServer_Stop();
        return P2PTunnelServerDeInitialize();
    }

private:
    bool server_;

public:
    SessionPair pair{server_ ? CHARA_PELX_DEVICE : CHARA_PELX_CLIENT};

private:
    bool ended_ = false;
};

struct Row {
    const char* call;
    bool server;  ///< The library serves, and the peer is an agent.
    Answer answer;
    const char* ending;
    std::function<void(Rig&)> end;
    std::set<int32_t> answers;
};

int32_t attach(const Rig& rig, int32_t* verdict) {
    return P2PTunnelAgent_Attach_Connect(rig.pair.a.sid, kChannel, nullptr, 0, verdict);
}

int32_t attach(const Rig& rig) {
    int32_t verdict = 0;
    return attach(rig, &verdict);
}

int32_t listen(const Rig& rig) {
    return P2PTunnelServer_Listen(rig.pair.a.sid, kChannel);
}

void stopAttach(Rig& rig) {
    EXPECT_EQ(P2PTunnelAgent_Attach_Connect_Stop(rig.pair.a.sid, kChannel), 0);
}

void abortListen(Rig& rig) {
    EXPECT_EQ(P2PTunnelServer_Listen_Abort(rig.pair.a.sid, kChannel), 0);
}

void deinitialise(Rig& rig) {
    EXPECT_EQ(rig.deinitialise(), 0);
}

// What a stop answers while the stream is made, and once it waits for the peer's login or its answer: the
// broken create's code, and the failed read's.
const std::set<int32_t> kCreateBroken = {TUNNEL_ER_LOCAL_EXIT};
const std::set<int32_t> kReadBroken = {RDT_ER_LOCAL_ABORT};
// The agent's stop may also land between its steps.
const std::set<int32_t> kAgentReadBroken = {RDT_ER_LOCAL_ABORT, TUNNEL_ER_CONNECT_STOPPED};

const std::vector<Row>& rows() {
    static const std::vector<Row> table = {
        {"P2PTunnelAgent_Attach_Connect", false, Answer::kNoStream, "its stop", stopAttach, kCreateBroken},
        {"P2PTunnelAgent_Attach_Connect", false, Answer::kNothing, "its stop", stopAttach, kAgentReadBroken},
        {"P2PTunnelAgent_Attach_Connect", false, Answer::kHalf, "its stop", stopAttach, kAgentReadBroken},
        {"P2PTunnelAgent_Attach_Connect", false, Answer::kNothing, "P2PTunnelAgentDeInitialize", deinitialise,
         kAgentReadBroken},
        {"P2PTunnelServer_Listen", true, Answer::kNoStream, "P2PTunnelServer_Listen_Abort", abortListen,
         kCreateBroken},
        {"P2PTunnelServer_Listen", true, Answer::kNothing, "P2PTunnelServer_Listen_Abort", abortListen,
         kReadBroken},
        {"P2PTunnelServer_Listen", true, Answer::kHalf, "P2PTunnelServer_Listen_Abort", abortListen,
         kReadBroken},
        {"P2PTunnelServer_Listen", true, Answer::kNothing, "P2PTunnelServerDeInitialize", deinitialise,
         kReadBroken},
    };
    return table;
}

// A peer that makes its stream and then never finishes its message: the call that waits on it ends soon
// after what its header says ends it, which itself returns soon.
TEST(MisbehavingTunnelPeer, EveryCallThatWaitsEndsSoonAfterWhatEndsIt) {
    for (const Row& row : rows()) {
        SCOPED_TRACE(std::string(row.call) + ", peer answers " +
                     std::to_string(static_cast<int>(row.answer)) + ", ended by " + row.ending);
        Rig rig(row.server);
        const OtherRole peer(rig.pair.b.sid, row.server, row.answer);
        // Past the stream's creation, into the wait for the peer's message.
        // A stop meant for the wait for the peer's message comes once the stream is up.
        const auto streamUp = [&] { return peer.made(); };
        const int32_t answer =
            runToItsEnd([&] { return row.server ? listen(rig) : attach(rig); }, [&] { row.end(rig); },
                        kPatience, 1s, [&] { rig.deinitialise(); },
                        row.answer != Answer::kNoStream ? std::function<bool()>(streamUp) : nullptr);
        EXPECT_THAT(row.answers, testing::Contains(answer)) << "answered " << answer;
    }
}

// A peer whose message comes twice, or who answers with what the library's own role says: the call ends at
// once, with the session when the message was right, and with a code when it was not. A message that is no
// login answer gives the agent's caller no verdict of the server.
TEST(MisbehavingTunnelPeer, ThatAnswersTwiceOrWithTheOtherRolesMessageIsTakenOnceOrRefused) {
    struct Case {
        bool server;
        Answer answer;
        std::function<bool(int32_t, const Rig&)> fits;
    };
    const std::vector<Case> cases = {
        {false, Answer::kTwice, [](int32_t answer, const Rig& rig) { return answer == rig.pair.a.sid; }},
        {false, Answer::kOtherRoles,
         [](int32_t answer, const Rig&) { return answer == TUNNEL_ER_LOGIN_REJECTED; }},
        {true, Answer::kTwice, [](int32_t answer, const Rig&) { return answer == 0; }},
        {true, Answer::kOtherRoles,
         [](int32_t answer, const Rig&) { return answer == TUNNEL_ER_UNEXPECTED_MESSAGE; }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.server ? "server" : "agent") + ", peer answers " +
                     std::to_string(static_cast<int>(c.answer)));
        Rig rig(c.server);
        const OtherRole peer(rig.pair.b.sid, c.server, c.answer);
        constexpr int32_t kNoVerdict = 0x5eed;
        int32_t verdict = kNoVerdict;
        WaitingCall call([&] { return c.server ? listen(rig) : attach(rig, &verdict); });
        EXPECT_TRUE(call.endsWithin(kPatience));
        const int32_t answer = call.result();
        EXPECT_TRUE(c.fits(answer, rig)) << "answered " << answer;
        if (!c.server && c.answer == Answer::kOtherRoles) {
            EXPECT_EQ(verdict, kNoVerdict);
        }
        WaitingCall ending([&] { return rig.deinitialise(); });
        EXPECT_TRUE(ending.endsWithin(kPromptly));
        EXPECT_EQ(ending.result(), 0);
    }
}

// An agent that logs in and then floods the server with data and ends of channels that it never set up:
// the server holds none of it, and its end returns soon.
TEST(MisbehavingTunnelPeer, ThatFloodsChannelsItNeverSetUpCostsTheServerNothing) {
    Rig rig(true);
    const int64_t before = lab::heldBytes();
    AgentPeer agent(rig.pair.b.sid, Answer::kThenFloods);
    EXPECT_EQ(listen(rig), 0);
    ASSERT_TRUE(eventually([&] { return agent.flooded(); }));
    // The stream may hold its 16 MiB unread, and no more; the flood is 60 MB.
    EXPECT_LT(lab::heldBytes() - before, int64_t{24} << 20);
    WaitingCall ending([&] { return rig.deinitialise(); });
    EXPECT_TRUE(ending.endsWithin(kPromptly));
    EXPECT_EQ(ending.result(), 0);
}

// An agent that ignores PAUSE, towards a local service that reads nothing: what the server buffers for the
// channel stays within its pause threshold and a margin, beside what the stream itself may hold.
TEST(MisbehavingTunnelPeer, ThatIgnoresPauseCostsTheServerABoundedAmount) {
    std::atomic<bool> stop{false};
    const LocalService service(HandPeer::kServicePort, [&](int) {
        while (!stop) std::this_thread::sleep_for(10ms);
    });
    // Before the service is joined, however the test ends.
    const pelx::ScopeExit unblock([&] { stop = true; });
    Rig rig(true);
    const int64_t before = lab::heldBytes();
    AgentPeer agent(rig.pair.b.sid, Answer::kIgnoresPause);
    EXPECT_EQ(listen(rig), 0);
    // However slow the machine, the flood goes on until the server ends the session or takes it all.
    ASSERT_TRUE(whileProgressing([&] { return agent.flooded(); }, [&] { return agent.sent(); }));
    EXPECT_LT(lab::heldBytes() - before, int64_t{48} << 20) << "of 160 MiB sent";
    EXPECT_EQ(rig.deinitialise(), 0);
}

/// What the agent's status callback saw and did.
struct Called {
    std::atomic<int32_t> sid{-1};
    std::atomic<bool> returned{false};
    std::function<void(int32_t sid)> act;
};

void onStatus(int32_t /*error*/, int32_t sid, void* arg) {
    auto& called = *static_cast<Called*>(arg);
    called.sid = sid;
    called.act(sid);
    called.returned = true;
}

// The server closes the session under the tunnel; the agent's status callback, told of the session's end,
// ends the tunnel session or the agent: it returns soon, and so does everything after it.
TEST(MisbehavingTunnelPeer, ThatClosesTheSessionLetsTheStatusCallbackEndTheTunnelOrTheAgent) {
    struct Case {
        const char* what;
        std::function<void(int32_t sid)> act;
    };
    for (const Case& c : {Case{"P2PTunnelAgent_Abort", [](int32_t sid) { P2PTunnelAgent_Abort(sid); }},
                          {"P2PTunnelAgent_Disconnect", [](int32_t sid) { P2PTunnelAgent_Disconnect(sid); }},
                          {"P2PTunnelAgentDeInitialize", [](int32_t) { P2PTunnelAgentDeInitialize(); }}}) {
        SCOPED_TRACE(c.what);
        Rig rig(false);
        Called called{.act = c.act};
        P2PTunnelAgent_GetStatus(onStatus, &called);
        ServerPeer server(rig.pair.b.sid, Answer::kThenCloses);
        ASSERT_EQ(attach(rig), rig.pair.a.sid);
        server.taken();
        rig.pair.a.send(rig.pair.a.close());
        EXPECT_TRUE(eventually([&] { return called.sid.load() >= 0; }));
        EXPECT_EQ(called.sid.load(), rig.pair.a.sid);
        EXPECT_TRUE(eventually([&] { return called.returned.load(); }, kPromptly));
        WaitingCall ending([&] { return rig.deinitialise(); });
        EXPECT_TRUE(ending.endsWithin(kPromptly));
        P2PTunnelAgent_GetStatus(nullptr, nullptr);
    }
}

/// The library's own stream of the pair: the one of the two that is not the peer's.
int32_t libraryStream(int32_t peers) {
    for (int32_t id = 0; id < 256; ++id) {
        st_RDT_Status status{};
        if (id != peers && RDT_Status_Check(id, &status) == 0) return id;
    }
    return -1;
}

// A server that lets the agent in and then reads nothing, while the agent's stream still has more to
// deliver than the server's stream takes unread: the disconnect waits for it, as long as the server lives,
// and an abort of the SID or the agent's end ends that wait soon.
TEST(MisbehavingTunnelPeer, ThatReadsNothingHoldsADisconnectNoLongerThanAnAbortOrTheAgentsEnd) {
    for (const bool byAbort : {true, false}) {
        SCOPED_TRACE(byAbort ? "P2PTunnelAgent_Abort" : "P2PTunnelAgentDeInitialize");
        Rig rig(false);
        const ServerPeer server(rig.pair.b.sid, Answer::kReadsNothing);
        const int32_t sid = attach(rig);
        ASSERT_EQ(sid, rig.pair.a.sid);
        const int32_t stream = libraryStream(server.stream());
        ASSERT_GE(stream, 0);
        ASSERT_EQ(RDT_Set_Max_SendBuffer_Size(stream, 0), 0);
        const std::vector<char> bytes(pelx::rdt::kMaxUnreadBytes + (1u << 20), 'u');
        ASSERT_EQ(RDT_Write(stream, bytes.data(), static_cast<int32_t>(bytes.size())),
                  static_cast<int32_t>(bytes.size()));
        const int32_t answer = runToItsEnd([sid] { return P2PTunnelAgent_Disconnect(sid); },
                                           [&] {
                                               if (byAbort) {
                                                   EXPECT_EQ(P2PTunnelAgent_Abort(sid), 0);
                                               } else {
                                                   EXPECT_EQ(rig.deinitialise(), 0);
                                               }
                                           },
                                           kPatience, kAMoment, [&] { rig.deinitialise(); });
        EXPECT_EQ(answer, 0);
    }
}

// A server that reads nothing holds one session of the agent, whose mapped connection has far more to
// deliver than the session's stream takes; meanwhile a second session of the same agent, towards a sound
// server, carries every byte of its own mapped connection in order, and the agent's end ends both soon.
TEST(MisbehavingTunnelPeer, ThatReadsNothingLeavesASecondSessionItsWay) {
    constexpr uint16_t kStuckPort = 28095;
    constexpr uint16_t kSoundPort = 28096;
    constexpr uint32_t kWriteWaitsAbove = 4u << 20;  // RDT_Write's default limit
    // How long the stuck stream's unread bytes stay the same before it is taken to take no more.
    constexpr auto kStandsStill = 2s;
    Rig rig(false);
    const ServerPeer stuck(rig.pair.b.sid, Answer::kReadsNothing);
    ASSERT_EQ(attach(rig), rig.pair.a.sid);
    // Before the second session makes streams of its own.
    const int32_t stuckStream = libraryStream(stuck.stream());
    ASSERT_GE(stuckStream, 0);
    SessionPair second(rig.pair, 1);
    const ServerPeer sound(second.b.sid, Answer::kCarries);
    ASSERT_EQ(P2PTunnelAgent_Attach_Connect(second.a.sid, kChannel, nullptr, 0, nullptr), second.a.sid);
    ASSERT_GE(P2PTunnelAgent_PortMapping(rig.pair.a.sid, kStuckPort, HandPeer::kServicePort), 0);
    ASSERT_GE(P2PTunnelAgent_PortMapping(second.a.sid, kSoundPort, HandPeer::kServicePort), 0);
    const int stuckFd = connectTo(kStuckPort);
    const int soundFd = connectTo(kSoundPort);
    ASSERT_GE(stuckFd, 0);
    ASSERT_GE(soundFd, 0);
    const pelx::ScopeExit closeBoth([&] {
        close(stuckFd);
        close(soundFd);
    });
    // Far more than the stream takes unread, with what the agent queues for it and the sockets hold.
    WaitingCall flood([&] { return sendPattern(stuckFd, 1, uint64_t{64} << 20) ? 0 : -1; });
    std::optional<WaitingCall> carry;
    // Whatever ends the test, the writes that wait on the sockets end before they are joined.
    const pelx::ScopeExit unblock([&] {
        shutdown(stuckFd, SHUT_RDWR);
        shutdown(soundFd, SHUT_RDWR);
    });
    // The second session begins once the agent's write to the server's stream waits for room, and that stream
    // is about to be held for good: it holds all but 4 MiB of its unread limit, or it takes no more. The
    // limit counts packets, and under load many of them go part full, so that the bytes that fill it may be
    // far fewer than the limit's.
    const auto unread = [&] {
        st_RDT_Status servers{};
        return RDT_Status_Check(stuck.stream(), &servers) == 0 ? servers.BufSizeInRecvQueue : 0;
    };
    ASSERT_TRUE(eventually([&] {
        st_RDT_Status agents{};
        return RDT_Status_Check(stuckStream, &agents) == 0 && agents.BufSizeInSendQueue > kWriteWaitsAbove &&
               unread() > 0;
    }));
    const bool nearTheLimit = whileProgressing(
        [&] { return unread() + (4u << 20) >= pelx::rdt::kMaxUnreadBytes; }, unread, kStandsStill);
    SCOPED_TRACE(nearTheLimit ? "begun near the stuck stream's limit"
                              : "begun once the stuck stream took no more");
    // The first takes at most its limit less what it holds unread, since no packet holds more than the
    // largest payload: the second carries more, so that it still carries once the first is held.
    constexpr uint64_t kBytes = pelx::rdt::kMaxUnreadBytes;
    carry.emplace([&] { return sendPattern(soundFd, HandPeer::kCarriedSeed, kBytes) ? 0 : -1; });
    EXPECT_TRUE(whileProgressing([&] { return sound.carried() >= kBytes; }, [&] { return sound.carried(); }));
    EXPECT_EQ(sound.carried(), kBytes);
    EXPECT_TRUE(carry->endsWithin(kPromptly));
    EXPECT_EQ(carry->result(), 0);
    EXPECT_TRUE(flood.stillWaits(0ms));
    WaitingCall ending([&] { return rig.deinitialise(); });
    EXPECT_TRUE(ending.endsWithin(kPromptly));
    EXPECT_EQ(ending.result(), 0);
    EXPECT_TRUE(flood.endsWithin(kPromptly));
    EXPECT_EQ(flood.result(), -1);
}

// An agent that makes its stream and never logs in holds the listen on its session; the server's stop
// does not wait for it, and leaves that listen to its abort or the server's end.
TEST(MisbehavingTunnelPeer, ThatNeverLogsInHoldsNoServerStop) {
    Rig rig(true);
    const AgentPeer agent(rig.pair.b.sid, Answer::kNothing);
    WaitingCall listening([&] { return listen(rig); });
    ASSERT_TRUE(eventually([&] { return agent.made(); }));
    ASSERT_TRUE(listening.stillWaits());
    WaitingCall stop([] {
        P2PTunnelServer_Stop();
        return 0;
    });
    EXPECT_TRUE(stop.endsWithin(kPromptly));
    EXPECT_TRUE(listening.stillWaits(0ms));
    WaitingCall ending([&] { return rig.deinitialise(); });
    EXPECT_TRUE(ending.endsWithin(kPromptly));
    EXPECT_EQ(ending.result(), 0);
    EXPECT_TRUE(listening.endsWithin(kPromptly));
    EXPECT_EQ(listening.result(), RDT_ER_LOCAL_ABORT);
}

}  // namespace
