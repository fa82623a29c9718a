// Two AV connections of one process whose callbacks, on their read threads, end each other at the same
// moment: neither may wait for the other's read thread, which is inside a callback that waits for its own.
#include <gtest/gtest.h>

#include <array>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <functional>
#include <future>

#include "AVAPIs/session/start_fixture.h"
#include "Support/session_pair.h"
#include "Support/waiting.h"
#include "Support/waiting_call.h"

namespace {

using namespace test;
using Clock = std::chrono::steady_clock;

constexpr uint32_t kStartSeconds = 10;
constexpr const char* kRequest = R"({"func":"end the other"})";

/// What the callbacks do to the other connection, and what they saw. Each callback waits until the other
/// one is inside too, so that both threads hold their connection's lock when they act.
struct Crossing {
    std::array<std::atomic<int32_t>, 2> servers{-1, -1};
    std::atomic<int32_t> waitingSid{-1};  ///< the session of a start that still waits for its login
    std::atomic<int> inside{0};
    std::atomic<int> returned{0};
    std::atomic<int64_t> longestMs{0};
    std::atomic<int> acted{0};
    /// Each callback returns only once the other has acted too: a login check that returned would let
    /// its start succeed before the exit came.
    bool holdUntilBothActed = false;
    std::function<void(int side)> act;  ///< what the callback of `side` does to the other connection
};

Crossing* gCrossing = nullptr;

/// Meets the other callback, acts, and notes how long the act took.
void meetAndAct(int side) {
    Crossing& crossing = *gCrossing;
    ++crossing.inside;
    EXPECT_TRUE(eventually([&] { return crossing.inside.load() >= 2; }));
    const auto began = Clock::now();
    crossing.act(side);
    const auto took = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - began).count();
    int64_t longest = crossing.longestMs.load();
    while (took > longest && !crossing.longestMs.compare_exchange_weak(longest, took)) {
    }
    ++crossing.acted;
    if (crossing.holdUntilBothActed) {
        EXPECT_TRUE(eventually([&] { return crossing.acted.load() >= 2; }));
    }
    ++crossing.returned;
}

int sideOf(int32_t av) {
    return av == gCrossing->servers[0].load() ? 0 : 1;
}

int32_t endTheOther(int32_t av, const char*, const QOVAJsonObject*, QOVAJsonObject**) {
    meetAndAct(sideOf(av));
    return 200;
}

/// The login check of the second server, on its read thread while its start waits.
int32_t passwordThenEndTheOther(const char* account, char* password, uint32_t size) {
    meetAndAct(1);
    return devicePassword(account, password, size);
}

int32_t startServer(int32_t sid, avPasswordAuthFn password) {
    AVServStartInConfig in = serverConfig(sid, AV_SECURITY_SIMPLE, kStartSeconds, 1);
    in.password_auth = password;
    in.json_request = endTheOther;
    AVServStartOutConfig out{};
    out.cb = sizeof out;
    return avServStartEx(&in, &out);
}

int32_t startClient(int32_t sid) {
    const AVClientStartInConfig in =
        clientConfig(sid, AV_SECURITY_SIMPLE, "admin", "right password", kStartSeconds);
    AVClientStartOutConfig out{};
    out.cb = sizeof out;
    return avClientStartEx(&in, &out);
}

/// A server on `a` and its client on `b`, connected.
struct Connection {
    explicit Connection(SessionPair& sessions) : pair(sessions) {
        auto served =
            std::async(std::launch::async, [this] { return startServer(pair.a.sid, devicePassword); });
        client = startClient(pair.b.sid);
        server = served.get();
    }
    Connection(const Connection&) = delete;
    Connection& operator=(const Connection&) = delete;
    ~Connection() { stopClient(); }

    /// Which also ends a request that its server will not answer any more.
    void stopClient() {
        if (client >= 0) avClientStop(client);
        client = -1;
    }

    /// The client's request, which runs the server's callback; it may come back with any answer.
    std::future<int32_t> ask() const {
        return std::async(std::launch::async, [index = client] {
            QOVAJsonObject* answer = nullptr;
            const int32_t result = avSendJSONCtrlRequest(index, kRequest, &answer, kStartSeconds);
            if (answer != nullptr) avFreeJSONCtrlResponse(answer);
            return result;
        });
    }

    SessionPair& pair;
    int32_t server = -1;
    int32_t client = -1;
};

bool freed(int32_t server) {
    return eventually([server] {
        uint32_t size = 0;
        return avServGetResendSize(server, &size) == AV_ER_INVALID_ARG;
    });
}

/// Both callbacks have returned; else the two read threads wait for each other, which nothing but the
/// process's end ends.
void expectBothReturned(const Crossing& crossing) {
    if (!eventually([&] { return crossing.returned.load() >= 2; })) {
        ADD_FAILURE() << "the callbacks wait for each other's read thread";
        std::fflush(nullptr);
        std::_Exit(1);
    }
    EXPECT_LT(std::chrono::milliseconds(crossing.longestMs.load()), kPromptly);
}

class AvStopFromCallback : public testing::Test {
protected:
    void SetUp() override {
        ASSERT_EQ(avInitialize(8), 8);
        gCrossing = &crossing;
    }
    void TearDown() override {
        EXPECT_EQ(avDeInitialize(), 0);
        gCrossing = nullptr;
    }

    Crossing crossing;
    SessionPair first;
    SessionPair second{first, 1};
};

struct CrossRow {
    const char* name;
    void (*end)(int32_t server);
};

// Each connection's request callback stops the other, or the other's client stops nothing but the first
// stops the second's server: either way each stop returns at once, ends its connection and frees its
// index once that connection's read thread is out of its callback.
TEST_F(AvStopFromCallback, TwoConnectionsThatStopEachOtherBothEnd) {
    const CrossRow rows[] = {
        {"avServStop", avServStop},
        {"a call on the other's index",
         [](int32_t server) {
             uint32_t size = 0;
             avServGetResendSize(server, &size);
         }},
    };
    for (const CrossRow& row : rows) {
        SCOPED_TRACE(row.name);
        Connection one(first);
        Connection two(second);
        ASSERT_GE(one.server, 0);
        ASSERT_GE(two.server, 0);
        crossing.inside = 0;
        crossing.returned = 0;
        crossing.longestMs = 0;
        crossing.acted = 0;
        crossing.servers[0] = one.server;
        crossing.servers[1] = two.server;
        // The first always stops the second; the second stops the first, or only makes a call on it.
        crossing.act = [&](int side) {
            const int32_t other = crossing.servers[1 - side];
            side == 0 ? avServStop(other) : row.end(other);
        };
        auto asked = one.ask();
        auto askedToo = two.ask();
        expectBothReturned(crossing);
        one.stopClient();
        two.stopClient();
        asked.get();
        askedToo.get();
        EXPECT_TRUE(freed(two.server));
        if (row.end == avServStop) {
            EXPECT_TRUE(freed(one.server));
        } else {
            avServStop(one.server);
        }
    }
}

// A connected server's callback makes a start that waits for its login give up, while that start's login
// check, on its read thread, stops the first: the exit returns at once and the start fails; the stop
// returns at once and frees the first's index.
TEST_F(AvStopFromCallback, AnExitAndAStopThatCrossEndBoth) {
    Connection one(first);
    ASSERT_GE(one.server, 0);
    crossing.servers[0] = one.server;
    crossing.waitingSid = second.a.sid;
    crossing.holdUntilBothActed = true;
    crossing.act = [&](int side) {
        if (side == 0) {
            avServExit(crossing.waitingSid, kAvChannel);
        } else {
            avServStop(crossing.servers[0]);
        }
    };
    auto waiting =
        std::async(std::launch::async, [this] { return startServer(second.a.sid, passwordThenEndTheOther); });
    auto refused = std::async(std::launch::async, [this] { return startClient(second.b.sid); });
    auto asked = one.ask();
    expectBothReturned(crossing);
    EXPECT_EQ(waiting.get(), AV_ER_SERVER_FORCE_STOPPED);
    avClientExit(second.b.sid, kAvChannel);  // its server has gone
    const int32_t client = refused.get();
    if (client >= 0) avClientStop(client);
    one.stopClient();
    asked.get();
    EXPECT_TRUE(freed(one.server));
}

}  // namespace
