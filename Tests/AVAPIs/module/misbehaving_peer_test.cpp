// Every AV call that waits, against each misbehaving peer that it can meet: it ends by its own time-out, or
// soon after the stop, exit or de-initialisation that its header names, and answers a code that the header
// lists, 0 only for what happened. A sound connection beside it keeps going, and what the peer makes the
// process hold stays within the send queue.
#include <gmock/gmock.h>

#include <atomic>
#include <cstdio>
#include <fstream>
#include <functional>
#include <memory>
#include <optional>
#include <set>
#include <string>

#include "AVAPIs/frame/frame_fixture.h"
#include "Support/session_pair.h"
#include "Support/waiting_call.h"
#include "misbehaviour.h"

namespace {

using namespace test;
using lab::Fault;
using std::chrono::milliseconds;

/// Which end of the pair makes the call under test: that end is `a`, and the misbehaving peer `b`.
enum class Role { kServer, kClient };

constexpr uint32_t kStartSeconds = 2;
constexpr milliseconds kWaitMs{2000};
constexpr uint32_t kIoType = 0x1FF;

int32_t startServer(int32_t sid, uint32_t timeoutSec, AvSecurityMode mode = AV_SECURITY_SIMPLE) {
    AVServStartInConfig in = frame::serverConfig(sid, 1);
    in.timeout_sec = timeoutSec;
    in.security_mode = mode;
    AVServStartOutConfig out{};
    out.cb = sizeof out;
    return avServStartEx(&in, &out);
}

int32_t startClient(int32_t sid, uint32_t timeoutSec, AvSecurityMode mode = AV_SECURITY_SIMPLE) {
    AVClientStartInConfig in{};
    in.cb = sizeof in;
    in.pelx_session_id = static_cast<uint32_t>(sid);
    in.pelx_channel_id = kAvChannel;
    in.timeout_sec = timeoutSec;
    in.account_or_identity = "admin";
    in.password_or_token = "secret";
    in.resend = 1;
    in.security_mode = mode;
    AVClientStartOutConfig out{};
    out.cb = sizeof out;
    return avClientStartEx(&in, &out);
}

/// One pair, its module, and the connection on it once connect() has made one.
struct Rig {
    explicit Rig(Fault fault, const Rig* first = nullptr, uint32_t number = 0)
        : peer(fault),
          own(first == nullptr ? std::make_unique<SessionPair>(peer)
                               : std::make_unique<SessionPair>(first->pair, number, &peer)),
          pair(*own) {
        if (first == nullptr) module.emplace(8);
    }
    Rig(const Rig&) = delete;
    Rig& operator=(const Rig&) = delete;
    ~Rig() {
        if (mine >= 0) role == Role::kServer ? avServStop(mine) : avClientStop(mine);
        if (theirs >= 0) role == Role::kServer ? avClientStop(theirs) : avServStop(theirs);
    }

    /// A sound connection, the tested role on `a`.
    bool connect(Role tested) {
        role = tested;
        const int32_t serverSid = tested == Role::kServer ? pair.a.sid : pair.b.sid;
        const int32_t clientSid = tested == Role::kServer ? pair.b.sid : pair.a.sid;
        auto server = std::async(std::launch::async, [serverSid] { return startServer(serverSid, 10); });
        const int32_t client = startClient(clientSid, 10);
        const int32_t served = server.get();
        mine = tested == Role::kServer ? served : client;
        theirs = tested == Role::kServer ? client : served;
        return served >= 0 && client >= 0;
    }

    lab::Misbehaviour peer;
    std::unique_ptr<SessionPair> own;
    SessionPair& pair;
    std::optional<AvModule> module;  ///< The first rig's, which every rig of the test uses.
    Role role = Role::kServer;
    // The call under test reads them while the row's ending may clear them.
    std::atomic<int32_t> mine{-1};
    std::atomic<int32_t> theirs{-1};
};

/// What ends a call that waits: null for its own time-out.
using End = std::function<void(Rig&)>;

struct WaitRow {
    const char* call;
    Fault fault;
    Role role;
    bool connected;  ///< The peer misbehaves from a sound connection on; otherwise it never answered.
    std::function<int32_t(Rig&)> wait;
    const char* ending;
    End end;
    std::set<int32_t> answers;
};

int32_t sendIo(const Rig& rig) {
    const char message[] = "state?";
    return avSendIOCtrl(rig.mine, kIoType, message, sizeof message);
}

int32_t receiveIo(const Rig& rig, uint32_t timeoutMs) {
    uint32_t type = 0;
    char buffer[1024];
    return avRecvIOCtrl(rig.mine, &type, buffer, sizeof buffer, timeoutMs);
}

/// Stops the tested connection, which then is no longer the rig's to stop.
void stopMine(Rig& rig) {
    rig.role == Role::kServer ? avServStop(rig.mine) : avClientStop(rig.mine);
    rig.mine = -1;
}

void deinitialise(Rig& rig) {
    EXPECT_EQ(avDeInitialize(), 0);
    rig.mine = rig.theirs = -1;
    EXPECT_EQ(avInitialize(8), 8);
}

const std::vector<WaitRow>& waitRows() {
    static const std::vector<WaitRow> rows = {
        {"avClientStartEx",
         Fault::kFallsSilent,
         Role::kClient,
         false,
         [](Rig& rig) { return startClient(rig.pair.a.sid, kStartSeconds); },
         "its time-out",
         nullptr,
         {AV_ER_TIMEOUT}},
        {"avClientStartEx",
         Fault::kFallsSilent,
         Role::kClient,
         false,
         [](Rig& rig) { return startClient(rig.pair.a.sid, 60); },
         "avClientExit",
         [](Rig& rig) { avClientExit(rig.pair.a.sid, kAvChannel); },
         {AV_ER_CLIENT_FORCE_STOPPED}},
        {"avClientStartEx",
         Fault::kFallsSilent,
         Role::kClient,
         false,
         [](Rig& rig) { return startClient(rig.pair.a.sid, 60); },
         "avDeInitialize",
         deinitialise,
         {AV_ER_CLIENT_FORCE_STOPPED}},
        {"avServStartEx",
         Fault::kFallsSilent,
         Role::kServer,
         false,
         [](Rig& rig) { return startServer(rig.pair.a.sid, kStartSeconds); },
         "its time-out",
         nullptr,
         {AV_ER_TIMEOUT}},
        {"avServStartEx",
         Fault::kFallsSilent,
         Role::kServer,
         false,
         [](Rig& rig) { return startServer(rig.pair.a.sid, 0); },
         "avServExit",
         [](Rig& rig) { avServExit(rig.pair.a.sid, kAvChannel); },
         {AV_ER_SERVER_FORCE_STOPPED}},
        {"avServStartEx",
         Fault::kFallsSilent,
         Role::kServer,
         false,
         [](Rig& rig) { return startServer(rig.pair.a.sid, 0); },
         "avDeInitialize",
         deinitialise,
         {AV_ER_SERVER_FORCE_STOPPED}},
        {"avSendIOCtrl",
         Fault::kNeverAcknowledges,
         Role::kServer,
         true,
         sendIo,
         "avSendIOCtrlExit",
         [](Rig& rig) { EXPECT_EQ(avSendIOCtrlExit(rig.mine), 0); },
         {AV_ER_IOCTRL_SEND_EXITED}},
        {"avSendIOCtrl",
         Fault::kEndsHalfWay,
         Role::kServer,
         true,
         sendIo,
         "avSendIOCtrlExit",
         [](Rig& rig) { EXPECT_EQ(avSendIOCtrlExit(rig.mine), 0); },
         {AV_ER_IOCTRL_SEND_EXITED}},
        {"avSendIOCtrl",
         Fault::kNeverAcknowledges,
         Role::kServer,
         true,
         sendIo,
         "avServStop",
         stopMine,
         {AV_ER_SERVER_FORCE_STOPPED}},
        {"avSendIOCtrl",
         Fault::kNeverAcknowledges,
         Role::kClient,
         true,
         sendIo,
         "avDeInitialize",
         deinitialise,
         {AV_ER_CLIENT_FORCE_STOPPED}},
        {"avRecvIOCtrl",
         Fault::kFallsSilent,
         Role::kClient,
         true,
         [](Rig& rig) { return receiveIo(rig, kWaitMs.count()); },
         "its time-out",
         nullptr,
         {AV_ER_TIMEOUT}},
        {"avRecvIOCtrl",
         Fault::kFallsSilent,
         Role::kServer,
         true,
         [](Rig& rig) { return receiveIo(rig, 60000); },
         "avServStop",
         stopMine,
         {AV_ER_SERVER_FORCE_STOPPED}},
        {"avClientCleanBuf",
         Fault::kNeverAcknowledges,
         Role::kClient,
         true,
         [](Rig& rig) { return avClientCleanBuf(rig.mine); },
         "avClientStop",
         stopMine,
         {AV_ER_CLIENT_FORCE_STOPPED}},
        {"avClientCleanVideoBuf",
         Fault::kNeverAcknowledges,
         Role::kClient,
         true,
         [](Rig& rig) { return avClientCleanVideoBuf(rig.mine); },
         "avDeInitialize",
         deinitialise,
         {AV_ER_CLIENT_FORCE_STOPPED}},
        {"avServResetBuffer",
         Fault::kEndsHalfWay,
         Role::kServer,
         true,
         [](Rig& rig) {
             return avServResetBuffer(rig.mine, RESET_ALL, static_cast<uint32_t>(kWaitMs.count()));
         },
         "its time-out",
         nullptr,
         {AV_ER_TIMEOUT}},
        {"avClientCleanBuf",
         Fault::kEndsHalfWay,
         Role::kClient,
         true,
         [](Rig& rig) { return avClientCleanBuf(rig.mine); },
         "avClientStop",
         stopMine,
         {AV_ER_CLIENT_FORCE_STOPPED}},
        {"avServResetBuffer",
         Fault::kNeverAcknowledges,
         Role::kServer,
         true,
         [](Rig& rig) {
             return avServResetBuffer(rig.mine, RESET_ALL, static_cast<uint32_t>(kWaitMs.count()));
         },
         "its time-out",
         nullptr,
         {AV_ER_TIMEOUT}},
        {"avServResetBuffer",
         Fault::kNeverAcknowledges,
         Role::kServer,
         true,
         [](Rig& rig) { return avServResetBuffer(rig.mine, RESET_ALL, 60000); },
         "avServStop",
         stopMine,
         {AV_ER_SERVER_FORCE_STOPPED}},
    };
    return rows;
}

milliseconds ownTimeOut(const WaitRow& row) {
    return std::string_view(row.call).find("Start") != std::string_view::npos
               ? milliseconds(kStartSeconds * 1000)
               : kWaitMs;
}

// Each call waits on a peer that will never let it go; what ends it ends it soon, with a code of its header,
// and the call that ended it returns soon too.
TEST(MisbehavingAvPeer, EveryCallThatWaitsEndsByItsTimeOutOrSoonAfterWhatEndsIt) {
    for (const WaitRow& row : waitRows()) {
        SCOPED_TRACE(std::string(row.call) + " ended by " + row.ending);
        Rig rig(row.fault);
        if (row.connected) {
            ASSERT_TRUE(rig.connect(row.role));
        } else {
            rig.role = row.role;
        }
        rig.peer.begin();
        const int32_t answer = runToItsEnd([&] { return row.wait(rig); },
                                           row.end ? std::function<void()>([&] { row.end(rig); }) : nullptr,
                                           ownTimeOut(row), kAMoment, [&] { deinitialise(rig); });
        EXPECT_THAT(row.answers, testing::Contains(answer)) << "answered " << answer;
    }
}

// The peer's login or handshake, or its answer to the library's, ends half-way through its message, and then
// the peer falls silent: the start takes nothing of the cut message, and ends by its own time-out, or soon
// after its exit.
TEST(MisbehavingAvPeer, WhoseLoginOrHandshakeIsCutLeavesTheStartToItsTimeOutOrItsExit) {
    for (const AvSecurityMode mode : {AV_SECURITY_SIMPLE, AV_SECURITY_DTLS}) {
        for (const Role tested : {Role::kServer, Role::kClient}) {
            for (const bool exits : {false, true}) {
                SCOPED_TRACE(std::string(tested == Role::kServer ? "server" : "client") +
                             (mode == AV_SECURITY_DTLS ? ", DTLS" : ", plain") + (exits ? ", exit" : ""));
                Rig rig(Fault::kEndsHalfWay);
                rig.peer.begin();
                const int32_t peerSid = rig.pair.b.sid;
                auto counterpart = std::async(std::launch::async, [&] {
                    return tested == Role::kServer ? startClient(peerSid, kStartSeconds, mode)
                                                   : startServer(peerSid, kStartSeconds, mode);
                });
                const uint32_t timeout = exits ? 60 : kStartSeconds;
                const int32_t mine = runToItsEnd(
                    [&] {
                        return tested == Role::kServer ? startServer(rig.pair.a.sid, timeout, mode)
                                                       : startClient(rig.pair.a.sid, timeout, mode);
                    },
                    exits ? std::function<void()>([&] {
                        tested == Role::kServer ? avServExit(rig.pair.a.sid, kAvChannel)
                                                : avClientExit(rig.pair.a.sid, kAvChannel);
                    })
                          : nullptr,
                    milliseconds(timeout * 1000), kAMoment, [&] { deinitialise(rig); });
                const int32_t stopped =
                    tested == Role::kServer ? AV_ER_SERVER_FORCE_STOPPED : AV_ER_CLIENT_FORCE_STOPPED;
                EXPECT_EQ(mine, exits ? stopped : AV_ER_TIMEOUT);
                // Whatever the peer's own start made of it, it holds nothing once stopped.
                const int32_t theirs = counterpart.get();
                if (theirs >= 0) tested == Role::kServer ? avClientStop(theirs) : avServStop(theirs);
                EXPECT_GT(rig.peer.wronged(), 0);
            }
        }
    }
}

struct Info {
    uint16_t codec = 0x4e;
    uint8_t flags = 0;
    uint8_t reserved = 0;
    uint32_t number = 0;
};

int32_t sendFrame(int32_t av, uint32_t number, size_t size = 3000) {
    const std::string data(size, static_cast<char>('a' + number % 26));
    const Info info{.number = number};
    return avSendFrameData(av, data.data(), static_cast<int32_t>(data.size()), &info, sizeof info);
}

/// The numbers of the video frames that came, until `count` came or none came for a while.
std::vector<uint32_t> receiveFrames(int32_t av, size_t count) {
    std::vector<uint32_t> numbers;
    std::vector<char> data(64 << 10);
    while (numbers.size() < count) {
        Info info{};
        int32_t result = AV_ER_DATA_NOREADY;
        const bool came = eventually([&] {
            int32_t actual = 0;
            int32_t expected = 0;
            int32_t infoSize = 0;
            uint32_t index = 0;
            result = avRecvFrameData2(av, data.data(), static_cast<int32_t>(data.size()), &actual, &expected,
                                      reinterpret_cast<char*>(&info), sizeof info, &infoSize, &index);
            return result != AV_ER_DATA_NOREADY;
        });
        if (!came || result < 0) break;
        numbers.push_back(info.number);
    }
    return numbers;
}

std::vector<uint32_t> upTo(uint32_t count) {
    std::vector<uint32_t> numbers(count);
    for (uint32_t n = 0; n < count; ++n) numbers[n] = n;
    return numbers;
}

/// An IO-control message from one end to the other: whether it was acknowledged and taken once.
testing::AssertionResult ioArrivesOnce(int32_t from, int32_t to) {
    auto sent = std::async(std::launch::async, [from] {
        const char message[] = "once";
        return avSendIOCtrl(from, kIoType, message, sizeof message);
    });
    uint32_t type = 0;
    char buffer[64];
    const int32_t got = avRecvIOCtrl(to, &type, buffer, sizeof buffer, 20000);
    const int32_t again = avRecvIOCtrl(to, &type, buffer, sizeof buffer, 300);
    const int32_t acknowledged = sent.get();
    if (got != 5 || again != AV_ER_TIMEOUT || acknowledged != 0) {
        return testing::AssertionFailure()
               << "taken " << got << ", then " << again << "; the send answered " << acknowledged;
    }
    return testing::AssertionSuccess();
}

// A peer that answers everything twice, or late, from its start on: the start succeeds, every frame comes
// once and in order, and an IO-control message is acknowledged and taken once, both ways.
TEST(MisbehavingAvPeer, WhoseAnswersComeTwiceOrLateLosesAndRepeatsNothing) {
    constexpr uint32_t kFrames = 30;
    for (const Role tested : {Role::kServer, Role::kClient}) {
        for (const Fault fault : {Fault::kAnswersTwice, Fault::kAnswersLate}) {
            SCOPED_TRACE(std::string(tested == Role::kServer ? "server" : "client") + ", fault " +
                         std::to_string(static_cast<int>(fault)));
            Rig rig(fault);
            rig.peer.begin();
            ASSERT_TRUE(rig.connect(tested));
            const int32_t server = tested == Role::kServer ? rig.mine : rig.theirs;
            const int32_t client = tested == Role::kServer ? rig.theirs : rig.mine;
            for (uint32_t n = 0; n < kFrames; ++n) ASSERT_EQ(sendFrame(server, n), 0);
            EXPECT_EQ(receiveFrames(client, kFrames), upTo(kFrames));
            EXPECT_TRUE(ioArrivesOnce(server, client));
            EXPECT_TRUE(ioArrivesOnce(client, server));
            EXPECT_GT(rig.peer.wronged(), 0);
        }
    }
}

// A client that acknowledges nothing: the server's sends never wait, the queue says when it is full, and
// what the process holds for it stays within the queue's size. A second connection of the process, whose
// client is sound, takes every frame and message meanwhile, while the first one's IO-control send waits.
TEST(MisbehavingAvPeer, ThatNeverAcknowledgesCostsNoMoreThanTheSendQueueAndStopsNoOtherConnection) {
    Rig stuck(Fault::kNeverAcknowledges);
    ASSERT_TRUE(stuck.connect(Role::kServer));
    stuck.peer.begin();
    uint32_t queueKb = 0;
    ASSERT_EQ(avServGetResendSize(stuck.mine, &queueKb), 0);
    WaitingCall io([&] { return sendIo(stuck); });
    ASSERT_TRUE(io.stillWaits());

    const int64_t before = lab::heldBytes();
    int32_t result = 0;
    uint32_t taken = 0;
    constexpr size_t kFrameBytes = 60000;
    // Far more than any queue takes, unless nothing bounds it.
    const uint32_t most = 4 * queueKb * 1024 / kFrameBytes + 100;
    while (taken < most && (result = sendFrame(stuck.mine, taken, kFrameBytes)) == 0) ++taken;
    EXPECT_EQ(result, AV_ER_EXCEED_MAX_SIZE) << taken << " frames of " << kFrameBytes << " bytes were taken";
    // The queue's size counts the frames' data; their packets' heads come on top.
    EXPECT_LT(lab::heldBytes() - before, int64_t{queueKb} * 1024 * 3 / 2 + (4 << 20));

    Rig sound(Fault::kNone, &stuck, 1);
    ASSERT_TRUE(sound.connect(Role::kServer));
    constexpr uint32_t kFrames = 50;
    for (uint32_t n = 0; n < kFrames; ++n) ASSERT_EQ(sendFrame(sound.mine, n), 0);
    EXPECT_EQ(receiveFrames(sound.theirs, kFrames), upTo(kFrames));
    EXPECT_TRUE(ioArrivesOnce(sound.mine, sound.theirs));
    EXPECT_TRUE(io.stillWaits(0ms));
    EXPECT_EQ(avSendIOCtrlExit(stuck.mine), 0);
    EXPECT_TRUE(io.endsWithin(kPromptly));
    EXPECT_EQ(io.result(), AV_ER_IOCTRL_SEND_EXITED);
}

/// What a callback on the connection's read thread does there, and what came of it.
struct InCallback {
    std::function<int32_t(int32_t av)> act;
    std::atomic<int32_t> answered{1};
    std::atomic<bool> returned{false};
};
std::atomic<InCallback*> gInCallback{nullptr};

// A plain login's lookup, which runs on the read thread before the start has an index.
int32_t actInLogin(const char* account, char* password, uint32_t size) {
    InCallback& in = *gInCallback;
    in.answered = in.act(-1);
    const int32_t found = frame::password(account, password, size);
    in.returned = true;
    return found;
}

void actOnAbilityRequest(int32_t av, avServSendAbility send) {
    InCallback& in = *gInCallback;
    in.answered = in.act(av);
    const uint8_t ability[] = {'o', 'k'};
    send(av, ability, sizeof ability);
    in.returned = true;
}

// A callback on the connection's read thread exits its own start, stops its own connection, or tries to
// end the module, which would wait for that thread: the call returns there at once, the start or the
// connection ends, and the module's end is refused with nothing changed.
TEST(MisbehavingAvPeer, ACallbackOnTheReadThreadMayEndItsOwnConnectionButNotTheModule) {
    static std::atomic<int32_t> sid{-1};
    struct Case {
        const char* what;
        bool inLogin;
        std::function<int32_t(int32_t av)> act;
        int32_t answered;  ///< by the call in the callback; 0 for one of no answer
    };
    const std::vector<Case> cases = {
        {"avServExit in the login", true,
         [](int32_t) {
             avServExit(sid, kAvChannel);
             return 0;
         },
         0},
        {"avServStop in a request", false,
         [](int32_t av) {
             avServStop(av);
             return 0;
         },
         0},
        {"avDeInitialize in a request", false, [](int32_t) { return avDeInitialize(); }, AV_ER_NO_PERMISSION},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        Rig rig(Fault::kNone);
        sid = rig.pair.a.sid;
        InCallback in{.act = c.act};
        gInCallback = &in;
        AVServStartInConfig config = frame::serverConfig(rig.pair.a.sid, 1);
        config.timeout_sec = 30;
        if (c.inLogin) config.password_auth = actInLogin;
        config.ability_request = actOnAbilityRequest;
        WaitingCall server([&] {
            AVServStartOutConfig out{};
            out.cb = sizeof out;
            return avServStartEx(&config, &out);
        });
        auto client =
            std::async(std::launch::async, [&] { return startClient(rig.pair.b.sid, kStartSeconds); });
        if (c.inLogin) {
            EXPECT_TRUE(eventually([&] { return in.returned.load(); }, kPromptly));
            EXPECT_TRUE(server.endsWithin(kPromptly));
            EXPECT_EQ(server.result(), AV_ER_SERVER_FORCE_STOPPED);
            rig.theirs = client.get();
        } else {
            ASSERT_TRUE(server.endsWithin(kPatience));
            rig.mine = server.result();
            rig.theirs = client.get();
            ASSERT_GE(rig.mine, 0);
            ASSERT_GE(rig.theirs, 0);
            uint8_t* ability = nullptr;
            uint32_t size = 0;
            const int32_t asked = avClientRequestServerAbility(rig.theirs, &ability, &size, kStartSeconds);
            EXPECT_TRUE(eventually([&] { return in.returned.load(); }, kPromptly));
            if (ability != nullptr) avClientFreeServerAbility(ability);
            if (c.answered == 0) {
                // The read thread lets the index go once the callback has returned.
                EXPECT_NE(asked, 0);
                EXPECT_TRUE(eventually([&] {
                    uint32_t kb = 0;
                    return avServGetResendSize(rig.mine, &kb) == AV_ER_INVALID_ARG;
                }));
                rig.mine = -1;
            } else {
                EXPECT_EQ(asked, 0);
                EXPECT_EQ(size, 2U);
                EXPECT_TRUE(ioArrivesOnce(rig.mine, rig.theirs));
            }
        }
        EXPECT_EQ(in.answered.load(), c.answered);
        gInCallback = nullptr;
    }
}

}  // namespace
