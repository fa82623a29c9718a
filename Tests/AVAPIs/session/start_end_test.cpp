#include <atomic>
#include <chrono>
#include <future>
#include <thread>
#include <vector>

#include "AVAPIs/session/start_fixture.h"

namespace {

using namespace test;
using Clock = std::chrono::steady_clock;

constexpr auto kBeforeEnding = 300ms;
constexpr uint32_t kLongTimeoutSec = 30;

enum class EndedBy { exit, stop, moduleEnd };

struct Ending {
    const char* name;
    AvSecurityMode mode;
    EndedBy by;
};

/// The start ended by the other call of the same process, well before its own time-out, and its index is
/// free again (or the module starts anew): a new start on the same channel fails only by its time-out.
class ServerStartEnds : public testing::TestWithParam<Ending> {};

TEST_P(ServerStartEnds, WhenTheApplicationStopsOrExitsItAndFreesItsIndex) {
    const Ending ending = GetParam();
    AvPair av([ending](int32_t sid) {
        auto ender = std::async(std::launch::async, [&] {
            std::this_thread::sleep_for(kBeforeEnding);
            switch (ending.by) {
                case EndedBy::stop:
                    avServStop(0);  // the lowest free index is the first one
                    break;
                case EndedBy::exit:
                    avServExit(sid, kAvChannel);
                    break;
                case EndedBy::moduleEnd:
                    EXPECT_EQ(avDeInitialize(), 0);
                    break;
            }
        });
        const auto begun = Clock::now();
        ServerOutcome outcome = startEx(ending.mode, kLongTimeoutSec)(sid);
        EXPECT_EQ(outcome.index, AV_ER_SERVER_FORCE_STOPPED);
        EXPECT_LT(Clock::now() - begun, 5s);
        ender.get();
        if (ending.by == EndedBy::moduleEnd) {
            EXPECT_EQ(avInitialize(4), 4);
        }
        outcome.index = startEx(ending.mode, 1)(sid).index;
        return outcome;
    });
    av.start([](int32_t) { return 0; });
    EXPECT_EQ(av.server().index, AV_ER_TIMEOUT);
    av.stopServer();
}

INSTANTIATE_TEST_SUITE_P(WaitingOrHandshaking, ServerStartEnds,
                         testing::Values(Ending{"plainExit", AV_SECURITY_SIMPLE, EndedBy::exit},
                                         Ending{"plainStop", AV_SECURITY_SIMPLE, EndedBy::stop},
                                         Ending{"plainEnd", AV_SECURITY_SIMPLE, EndedBy::moduleEnd},
                                         Ending{"dtlsExit", AV_SECURITY_DTLS, EndedBy::exit},
                                         Ending{"dtlsStop", AV_SECURITY_DTLS, EndedBy::stop},
                                         Ending{"dtlsEnd", AV_SECURITY_DTLS, EndedBy::moduleEnd}),
                         [](const testing::TestParamInfo<Ending>& each) {
                             return std::string(each.param.name);
                         });

class ClientStartEnds : public testing::TestWithParam<Ending> {};

// Towards a device that starts no server, a plain client repeats its logins and a DTLS client waits in its
// handshake.
TEST_P(ClientStartEnds, WhenTheApplicationStopsOrExitsItAndFreesItsIndex) {
    const Ending ending = GetParam();
    AvPair av([](int32_t) { return ServerOutcome{}; });
    av.start([&](int32_t sid) {
        auto ender = std::async(std::launch::async, [&] {
            std::this_thread::sleep_for(kBeforeEnding);
            switch (ending.by) {
                case EndedBy::stop:
                    avClientStop(0);
                    break;
                case EndedBy::exit:
                    avClientExit(sid, kAvChannel);
                    break;
                case EndedBy::moduleEnd:
                    EXPECT_EQ(avDeInitialize(), 0);
                    break;
            }
        });
        const auto begun = Clock::now();
        AVClientStartOutConfig out{};
        out.cb = sizeof(out);
        const AVClientStartInConfig in =
            clientConfig(sid, ending.mode, "admin", "right password", kLongTimeoutSec);
        EXPECT_EQ(avClientStartEx(&in, &out), AV_ER_CLIENT_FORCE_STOPPED);
        EXPECT_LT(Clock::now() - begun, 5s);
        ender.get();
        if (ending.by == EndedBy::moduleEnd) {
            EXPECT_EQ(avInitialize(4), 4);
        }
        const AVClientStartInConfig again = clientConfig(sid, ending.mode, "admin", "right password", 1);
        EXPECT_EQ(avClientStartEx(&again, &out), AV_ER_TIMEOUT);
        return 0;
    });
    av.server();
    av.stopServer();
}

// A start builds its state anew while other calls may already hold its index.
TEST(ClientStart, CallsOnItsIndexMeanwhileFindItsStateWhole) {
    AvPair av([](int32_t) { return ServerOutcome{}; });
    av.start([&](int32_t sid) {
        std::atomic<bool> ended{false};
        auto caller = std::async(std::launch::async, [&] {
            uint32_t type = 0;
            char message[16];
            while (!ended) {
                avClientCleanLocalBuf(0);
                avRecvIOCtrl(0, &type, message, sizeof message, 0);
            }
        });
        AVClientStartOutConfig out{};
        out.cb = sizeof(out);
        const AVClientStartInConfig in = clientConfig(sid, AV_SECURITY_SIMPLE, "admin", "right password", 1);
        EXPECT_EQ(avClientStartEx(&in, &out), AV_ER_TIMEOUT);
        ended = true;
        caller.get();
        return 0;
    });
    av.server();
    av.stopServer();
}

INSTANTIATE_TEST_SUITE_P(LoggingInOrHandshaking, ClientStartEnds,
                         testing::Values(Ending{"plainExit", AV_SECURITY_SIMPLE, EndedBy::exit},
                                         Ending{"plainStop", AV_SECURITY_SIMPLE, EndedBy::stop},
                                         Ending{"plainEnd", AV_SECURITY_SIMPLE, EndedBy::moduleEnd},
                                         Ending{"dtlsExit", AV_SECURITY_DTLS, EndedBy::exit},
                                         Ending{"dtlsStop", AV_SECURITY_DTLS, EndedBy::stop},
                                         Ending{"dtlsEnd", AV_SECURITY_DTLS, EndedBy::moduleEnd}),
                         [](const testing::TestParamInfo<Ending>& each) {
                             return std::string(each.param.name);
                         });

TEST(ConnectedAvConnection, IgnoresExitsAndEndsWithTheStopOfEachSide) {
    AvPair av(startEx(AV_SECURITY_DTLS));
    const int32_t index = av.start([](int32_t sid) { return startKnownClient(sid, AV_SECURITY_DTLS); });
    ASSERT_GE(index, 0);
    ASSERT_GE(av.server().index, 0);
    avClientExit(av.sid(), kAvChannel);
    // Still there: a second connection on the same channel is refused.
    EXPECT_EQ(startKnownClient(av.sid(), AV_SECURITY_DTLS), AV_ER_PELX_CHANNEL_IN_USED);
    avClientStop(index);
    avClientStop(index);  // a second stop finds nothing
    av.stopServer();
}

// Set when the thread that checked the login has ended, slowly, as the end of a thread that used OpenSSL
// may be under load.
std::atomic<bool> gCheckingThreadEnded{false};

struct EndOfThread {
    ~EndOfThread() {
        std::this_thread::sleep_for(200ms);
        gCheckingThreadEnded = true;
    }
};

int32_t passwordMarkingItsThread(const char* account, char* password, uint32_t size) {
    thread_local EndOfThread mark;
    static_cast<void>(&mark);
    return devicePassword(account, password, size);
}

// A plain login is checked on the connection's read thread, which must have ended when the stop returns:
// whatever runs after it (the thread's own end, which frees what OpenSSL kept for it) runs beside the
// application's end of the process.
TEST(ConnectedAvConnection, StopReturnsOnlyOnceItsReadThreadHasEnded) {
    AvPair av([](int32_t sid) {
        AVServStartInConfig in = serverConfig(sid, AV_SECURITY_SIMPLE, 10, 1);
        in.password_auth = passwordMarkingItsThread;
        AVServStartOutConfig out{};
        out.cb = sizeof(out);
        ServerOutcome outcome{};
        outcome.index = avServStartEx(&in, &out);
        if (outcome.index >= 0) {
            EXPECT_FALSE(gCheckingThreadEnded);
            avServStop(outcome.index);
            EXPECT_TRUE(gCheckingThreadEnded);
        }
        return outcome;
    });
    const int32_t index = av.start([](int32_t sid) { return startKnownClient(sid, AV_SECURITY_SIMPLE); });
    EXPECT_GE(index, 0);
    EXPECT_GE(av.server().index, 0);
    if (index >= 0) avClientStop(index);
    av.stopServer();  // its second stop finds nothing
}

TEST(WaitingServerStart, EndsWhenThePeerClosesTheSession) {
    AvPair av(startEx(AV_SECURITY_SIMPLE, kLongTimeoutSec));
    const auto begun = Clock::now();
    av.start([](int32_t sid) {
        std::this_thread::sleep_for(kBeforeEnding);
        PELX_Session_Close(sid);
        return 0;
    });
    EXPECT_EQ(av.server().index, AV_ER_SESSION_CLOSE_BY_REMOTE);
    EXPECT_LT(Clock::now() - begun, 5s);
    av.stopServer();
}

TEST(ConnectedAvConnection, StopsAfterItsSessionWasClosedUnderIt) {
    AvPair av(startEx(AV_SECURITY_SIMPLE));
    const int32_t index = av.start([](int32_t sid) { return startKnownClient(sid, AV_SECURITY_SIMPLE); });
    ASSERT_GE(index, 0);
    ASSERT_GE(av.server().index, 0);
    PELX_Session_Close(av.sid());
    const auto begun = Clock::now();
    avClientStop(index);
    EXPECT_LT(Clock::now() - begun, 1s);
    av.stopServer();  // the device's connection saw its peer go, and stops as well
}

// A stop builds the state anew while receive calls that hold the index are on their way in.
TEST(ConnectedAvConnection, ReceivesThatComeDuringAStopFindItsStateWhole) {
    AvPair av(startEx(AV_SECURITY_SIMPLE));
    const int32_t index = av.start([](int32_t sid) { return startKnownClient(sid, AV_SECURITY_SIMPLE); });
    ASSERT_GE(index, 0);
    ASSERT_GE(av.server().index, 0);
    // Whichever call drops the last reference makes the stop; the others meet it on their way in.
    std::atomic<bool> stopped{false};
    std::vector<std::future<void>> receivers;
    for (int i = 0; i < 3; ++i) {
        receivers.push_back(std::async(std::launch::async, [&] {
            uint32_t type = 0;
            char message[16];
            while (!stopped) avRecvIOCtrl(index, &type, message, sizeof message, 0);
        }));
    }
    std::this_thread::sleep_for(10ms);
    avClientStop(index);
    stopped = true;
    for (std::future<void>& receiver : receivers) receiver.get();
    av.stopServer();
}

TEST(ConnectedAvConnection, AStopEndsAReceiveThatWaitsForAnIoMessage) {
    AvPair av(startEx(AV_SECURITY_SIMPLE));
    const int32_t index = av.start([](int32_t sid) { return startKnownClient(sid, AV_SECURITY_SIMPLE); });
    ASSERT_GE(index, 0);
    ASSERT_GE(av.server().index, 0);
    auto received = std::async(std::launch::async, [index] {
        uint32_t type = 0;
        char buffer[64];
        return avRecvIOCtrl(index, &type, buffer, sizeof buffer, 3000);
    });
    std::this_thread::sleep_for(200ms);
    avClientStop(index);
    EXPECT_EQ(received.get(), AV_ER_CLIENT_FORCE_STOPPED);
    av.stopServer();
}

// The module's end stops every start, and a DTLS handshake without a peer ends with it rather than at its
// time-out.
TEST(ModuleEnd, EndsAServerHandshakeThatWaitsForAClient) {
    AvPair av([](int32_t sid) {
        auto ender = std::async(std::launch::async, [] {
            std::this_thread::sleep_for(kBeforeEnding);
            return avDeInitialize();
        });
        const auto begun = Clock::now();
        ServerOutcome outcome = startEx(AV_SECURITY_DTLS, kLongTimeoutSec)(sid);
        EXPECT_LT(Clock::now() - begun, 5s);
        EXPECT_EQ(ender.get(), 0);
        EXPECT_EQ(avInitialize(4), 4);  // for the device's own end
        return outcome;
    });
    av.start([](int32_t) { return 0; });
    EXPECT_EQ(av.server().index, AV_ER_SERVER_FORCE_STOPPED);
    av.stopServer();
}

TEST(ModuleEnd, EndsAClientHandshakeThatWaitsForAServer) {
    AvPair av([](int32_t) { return ServerOutcome{}; });
    av.start([](int32_t sid) {
        auto ender = std::async(std::launch::async, [] {
            std::this_thread::sleep_for(kBeforeEnding);
            return avDeInitialize();
        });
        const auto begun = Clock::now();
        AVClientStartOutConfig out{};
        out.cb = sizeof(out);
        const AVClientStartInConfig in =
            clientConfig(sid, AV_SECURITY_DTLS, "admin", "right password", kLongTimeoutSec);
        EXPECT_EQ(avClientStartEx(&in, &out), AV_ER_CLIENT_FORCE_STOPPED);
        EXPECT_LT(Clock::now() - begun, 5s);
        EXPECT_EQ(ender.get(), 0);
        return 0;
    });
    av.server();
    av.stopServer();
}

}  // namespace
