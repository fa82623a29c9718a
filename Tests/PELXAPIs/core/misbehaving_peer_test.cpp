// The core's calls that wait, against servers that fall silent and peers that misbehave: each ends by its
// own time-out, or soon after the stop, exit, close or de-initialisation that its header names, with a code
// of its header. A peer that floods the shared socket with data of sessions that never were costs nothing,
// and a sound session beside it keeps going.
#include <gmock/gmock.h>

#include <atomic>
#include <cstring>
#include <functional>
#include <optional>
#include <set>
#include <string>

#include "PELXAPIs/lan/lan_fixture.h"
#include "Support/end_to_end.h"
#include "Support/waiting_call.h"
#include "Support/wired_session.h"
#include "bytes.h"
#include "lan/found_devices.h"
#include "misbehaviour.h"
#include "pelx/core/online.h"

namespace {

using namespace test;
using std::chrono::milliseconds;

constexpr uint32_t kWaitMs = 2000;
constexpr uint32_t kLongMs = 60000;

struct Row {
    const char* call;
    const char* ending;
    std::function<int32_t()> wait;  ///< On a core that the row's rig started.
    std::function<void()> end;      ///< Null for the call's own time-out.
    std::set<int32_t> answers;
};

void run(const Row& row) {
    const int32_t answer =
        runToItsEnd(row.wait, row.end, milliseconds(kWaitMs), kAMoment, [] { PELX_DeInitialize(); });
    EXPECT_THAT(row.answers, testing::Contains(answer)) << "answered " << answer;
}

PELXConnectInput connectInput(uint32_t timeoutSec) {
    PELXConnectInput input = lab::connectInput();
    input.timeout = timeoutSec;
    return input;
}

// The masters fall silent: a connect ends by its own time-out, or soon after its stop or the core's end.
TEST(MisbehavingCorePeer, SilentServersLeaveEveryConnectToItsTimeOutOrItsStop) {
    lab::World world;
    world.stopServers();
    world.client.enter();
    // The SID that the row's connect takes, once its core runs, and the flag that aborts a check.
    static int32_t sid = -1;
    static int32_t abortCheck = 0;
    const std::vector<Row> rows = {
        {"PELX_Connect_ByUIDEx",
         "its time-out",
         [] {
             const PELXConnectInput input = connectInput(kWaitMs / 1000);
             return PELX_Connect_ByUIDEx(lab::kUid, sid, &input);
         },
         nullptr,
         {PELX_ER_TIMEOUT}},
        {"PELX_Connect_ByUIDEx",
         "PELX_Connect_Stop_BySID",
         [] {
             const PELXConnectInput input = connectInput(kLongMs / 1000);
             return PELX_Connect_ByUIDEx(lab::kUid, sid, &input);
         },
         [] { EXPECT_EQ(PELX_Connect_Stop_BySID(sid), 0); },
         {PELX_ER_CONNECT_IS_STOPPED}},
        {"PELX_Connect_ByUIDEx",
         "PELX_DeInitialize",
         [] {
             const PELXConnectInput input = connectInput(kLongMs / 1000);
             return PELX_Connect_ByUIDEx(lab::kUid, sid, &input);
         },
         [] { EXPECT_EQ(PELX_DeInitialize(), 0); },
         {PELX_ER_NOT_INITIALIZED}},
        {"PELX_Check_Device_OnlineEx",
         "its time-out",
         [] {
             PELXCheckDeviceOutput output{};
             return PELX_Check_Device_OnlineEx(lab::kUid, nullptr, &output, kWaitMs, nullptr);
         },
         nullptr,
         {PELX_ER_TIMEOUT}},
        {"PELX_Check_Device_OnlineEx",
         "its abort flag",
         [] {
             PELXCheckDeviceOutput output{};
             return PELX_Check_Device_OnlineEx(lab::kUid, nullptr, &output, kLongMs, &abortCheck);
         },
         [] { std::atomic_ref<int32_t>{abortCheck}.store(1); },
         {PELX_ER_ABORTED}},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(std::string(row.call) + " ended by " + row.ending);
        const lab::Core core;
        std::atomic_ref<int32_t>{abortCheck}.store(0);
        sid = PELX_Get_SessionID();
        ASSERT_GE(sid, 0);
        run(row);
        PELX_Session_Close(sid);
    }
}

/// A device's session towards a peer that never sends, the core under it, and a listen beside it.
TEST(MisbehavingCorePeer, ASilentPeerOrNoClientLeavesEveryReadAndListenToItsTimeOutOrItsEnd) {
    // The session of the row's core.
    static std::optional<WiredSession> session;
    const auto read = [](uint32_t timeoutMs) {
        char buffer[PELX_MAX_PACKET_SIZE];
        return PELX_Session_Read(session->sid, buffer, sizeof buffer, timeoutMs, 0);
    };
    const std::vector<Row> rows = {
        {"PELX_Session_Read", "its time-out", [&] { return read(kWaitMs); }, nullptr, {PELX_ER_TIMEOUT}},
        {"PELX_Session_Read",
         "PELX_Session_Close",
         [&] { return read(kLongMs); },
         [] { PELX_Session_Close(session->sid); },
         {PELX_ER_INVALID_SID}},
        {"PELX_Session_Read",
         "PELX_DeInitialize",
         [&] { return read(kLongMs); },
         [] { EXPECT_EQ(PELX_DeInitialize(), 0); },
         {PELX_ER_TIMEOUT}},
        {"PELX_Listen", "its time-out", [] { return PELX_Listen(kWaitMs); }, nullptr, {PELX_ER_TIMEOUT}},
        {"PELX_Listen",
         "PELX_Listen_Exit",
         [] { return PELX_Listen(0); },
         [] { PELX_Listen_Exit(); },
         {PELX_ER_LISTEN_EXITED}},
        {"PELX_Listen",
         "PELX_DeInitialize",
         [] { return PELX_Listen(kLongMs); },
         [] { EXPECT_EQ(PELX_DeInitialize(), 0); },
         {PELX_ER_NOT_INITIALIZED}},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(std::string(row.call) + " ended by " + row.ending);
        const StartedCore core;
        // A listen would take the session as a client that came.
        if (std::string_view(row.call) == "PELX_Session_Read")
            session.emplace(core, Wiring{.role = CHARA_PELX_DEVICE});
        run(row);
        session.reset();
    }
}

std::atomic<int32_t> gToldSid{-1};
std::atomic<bool> gCallbackReturned{false};

void closeWhenTold(int32_t sid, int32_t /*error*/) {
    gToldSid = sid;
    PELX_Session_Close(sid);
    gCallbackReturned = true;
}

// The peer closes the session while a read waits on it; the status callback closes it in turn: the callback
// returns soon, and the read ends soon with the code of a closed session.
TEST(MisbehavingCorePeer, ThatClosesLetsTheStatusCallbackCloseAndEndsTheReadThatWaits) {
    const StartedCore core;
    const WiredSession session(core);
    gToldSid = -1;
    gCallbackReturned = false;
    ASSERT_EQ(PELX_Session_Check_ByCallBackFn(session.sid, closeWhenTold), 0);
    WaitingCall read([&] {
        char buffer[PELX_MAX_PACKET_SIZE];
        return PELX_Session_Read(session.sid, buffer, sizeof buffer, kLongMs, 0);
    });
    ASSERT_TRUE(read.stillWaits());
    session.send(session.close());
    EXPECT_TRUE(eventually([] { return gCallbackReturned.load(); }, kPromptly));
    EXPECT_EQ(gToldSid.load(), session.sid);
    EXPECT_TRUE(read.endsWithin(kPromptly));
    EXPECT_THAT(read.result(), testing::AnyOf(PELX_ER_INVALID_SID, PELX_ER_SESSION_CLOSE_BY_REMOTE));
}

// A peer that sends the shared socket data for sessions that never were, as fast as it can: none of it is
// held, and a sound session's datagrams all reach its reader meanwhile.
TEST(MisbehavingCorePeer, ThatFloodsMadeUpSessionsCostsNothingAndStopsNoSession) {
    const StartedCore core;
    const WiredSession sound(core);
    const int64_t before = lab::heldBytes();
    constexpr uint32_t kFlood = 40000;
    std::atomic<bool> flooded{false};
    std::thread flood([&] {
        const WirePeer stranger;
        const std::string payload(1000, 'f');
        for (uint32_t n = 0; n < kFlood; ++n) {
            stranger.send(sound.library, lab::makeData(MSG_P2P_PACKET_D2C, pelx::kDeviceToClient,
                                                       lab::madeUpId(n), payload));
        }
        flooded = true;
    });
    // The sound session's datagrams go to and fro for as long as the flood lasts.
    int rounds = 0;
    for (; !flooded || rounds < 200; ++rounds) {
        const std::string text = "sound " + std::to_string(rounds);
        sound.send(sound.data(text));
        ASSERT_EQ(sound.read(), text);
    }
    flood.join();
    // Datagrams are handled in turn: once this one is read, all of the flood was.
    sound.send(sound.data("last"));
    ASSERT_EQ(sound.read(), "last");
    // Forty thousand datagrams of a thousand bytes would be 40 MB.
    EXPECT_LT(lab::heldBytes() - before, int64_t{4} << 20);
}

// A peer that sends a session data that nobody reads, on a channel that no module took: what the core holds
// for it stays within a bound.
TEST(MisbehavingCorePeer, ThatSendsWhatNobodyReadsCostsABoundedAmount) {
    const StartedCore core;
    const WiredSession session(core);
    ASSERT_EQ(PELX_Session_Channel_ON(session.sid, 1), 0);
    const int64_t before = lab::heldBytes();
    const std::string payload(1000, 'u');
    for (int n = 0; n < 40000; ++n) session.send(session.data(payload));
    // Datagrams are handled in turn: once this one is read, all before it were.
    session.send(session.data("last", 1));
    EXPECT_EQ(session.read(1), "last");
    EXPECT_LT(lab::heldBytes() - before, int64_t{8} << 20);
}

/// The library searches its LAN in the background, and hand-made devices answer.
using MisbehavingLanPeer = LanClient;

// A peer that floods the search with find answers of UIDs that it makes up, as fast as it can and from
// several addresses of its host: the search keeps only each address's share of them, and what the process
// holds grows by no more than the header allows the search; a sound device that answers after the flood is
// found all the same; the stop returns soon. The fixture's log would keep a line of every answer, and so
// keeps only the lines that tell that a packet was handled.
TEST_F(MisbehavingLanPeer, ThatFloodsMadeUpDevicesLeavesTheSearchItsShareAndASoundDeviceFound) {
    constexpr int64_t kSearchHoldsAtMost = int64_t{512} << 10;  // as the header states
    log.keepOnly({kMarker});
    const int64_t before = lab::heldBytes();
    ASSERT_EQ(PELX_Search_Device_Start(0, 1000), 0);
    constexpr int kAddresses = 4;
    constexpr int kMadeUp = 5000;  // from each address
    for (int address = 0; address < kAddresses; ++address) {
        // Every address of 127/8 is this host's.
        const WirePeer liar({"127.0.0." + std::to_string(2 + address), 0});
        for (int made = 0; made < kMadeUp; ++made) {
            char uid[PELX_UID_LENGTH + 1];
            std::snprintf(uid, sizeof uid, "MADEUP%04d%010d", address, made);
            liar.send(library(), answerPacket(searchAnswer(pelx::kLanFound, uid)));
        }
        settle(liar);
    }
    EXPECT_LT(lab::heldBytes() - before, kSearchHoldsAtMost);
    const std::string sound(PELX_UID_LENGTH, 'S');
    deliver(device, answerPacket(searchAnswer(pelx::kLanFound, sound)));
    std::vector<st_SearchDeviceInfo> found(pelx::kMostFoundDevices);
    const int32_t count = PELX_Search_Device_Result(found.data(), std::ssize(found), 1);
    ASSERT_EQ(count, kAddresses * pelx::kMostFoundAtOneAddress + 1);
    EXPECT_EQ(pelx::textOf(found[count - 1].UID), sound);
    WaitingCall stop([] { return PELX_Search_Device_Stop(); });
    EXPECT_TRUE(stop.endsWithin(kPromptly));
    EXPECT_EQ(stop.result(), 0);
}

/// The calls that read a server's TCP answers.
enum class TcpCall {
    kLogin,        ///< the device's, in the test
    kConnect,      ///< a client's, to a device that is online
    kOnlineCheck,  ///< a client's, of a device that is online
};

/// A call, and servers that cut their answers to it.
struct TcpRow {
    const char* name;
    TcpCall call;
    lab::Nat deviceNat;
    lab::Nat clientNat;
    lab::TcpAnswers master;
    lab::TcpAnswers servers;
    std::set<int32_t> answers;
};

constexpr uint32_t kTcpWaitSec = 8;
/// What the stand-in says when it cuts an answer.
constexpr char kCut[] = "cut an answer of type";

/// A client's call with that time-out: 0 or the SID for what happened, else a code.
int32_t callAsClient(TcpCall call, uint32_t timeoutSec) {
    if (call == TcpCall::kOnlineCheck) {
        PELXCheckDeviceInput input{.cb = sizeof(PELXCheckDeviceInput),
                                   .authentication_type = AUTHENTICATE_BY_KEY};
        std::memcpy(input.auth_key, lab::kKey, sizeof input.auth_key);
        PELXCheckDeviceOutput output{};
        return PELX_Check_Device_OnlineEx(lab::kUid, &input, &output, timeoutSec * 1000, nullptr);
    }
    const int32_t sid = PELX_Get_SessionID();
    if (sid < 0) return sid;
    const PELXConnectInput input = connectInput(timeoutSec);
    const int32_t result = PELX_Connect_ByUIDEx(lab::kUid, sid, &input);
    PELX_Session_Close(sid);
    return result;
}

class MisbehavingTcpServer : public testing::TestWithParam<TcpRow> {};

// A master or a P2P server that sends the first half of its answer over TCP and then ends the connection,
// or falls silent on it: the call that waits for the answer ends by its own time-out with a code of its
// header, and once the servers answer whole again, the same call succeeds.
TEST_P(MisbehavingTcpServer, LeavesTheCallThatReadsItsAnswerToItsTimeOutAndALaterOneSucceeds) {
    const TcpRow& row = GetParam();
    lab::World world({.deviceNat = row.deviceNat,
                      .clientNat = row.clientNat,
                      .masterTcp = row.master,
                      .serverTcp = row.servers});
    if (row.call == TcpCall::kLogin) {
        world.device.enter();
        const lab::Core core;
        // It has no time-out of its own, but for its phases over UDP and then over TCP, a few seconds each.
        WaitingCall login([] { return lab::logIn(); });
        ASSERT_TRUE(login.endsWithin(kPatience));
        EXPECT_THAT(row.answers, testing::Contains(login.result()));
        EXPECT_NE(world.standIn().output().find(kCut), std::string::npos) << "no answer was cut";
        world.answerWholeOverTcp();
        EXPECT_EQ(lab::logIn(), 0);
        return;
    }
    Peer device(world.device, [&row](lab::Channel& parent) {
        const lab::Core core;
        lab::goOnline();
        parent.meet("online");
        // Only the second connect comes through.
        if (row.call == TcpCall::kConnect) {
            EXPECT_GE(lab::acceptClient(), 0);
        }
        parent.waitForEnd();
    });
    device.meet("online");
    world.client.enter();
    const lab::Core core;
    WaitingCall first([&row] { return callAsClient(row.call, kTcpWaitSec); });
    EXPECT_TRUE(first.endsAfter(std::chrono::seconds(kTcpWaitSec)));
    EXPECT_THAT(row.answers, testing::Contains(first.result()));
    EXPECT_NE(world.standIn().output().find(kCut), std::string::npos) << "no answer was cut";
    world.answerWholeOverTcp();
    EXPECT_GE(callAsClient(row.call, kPatience / 1s), 0);
}

INSTANTIATE_TEST_SUITE_P(Calls, MisbehavingTcpServer,
                         testing::Values(TcpRow{"TheDevicesLoginAtAMasterThatCloses",
                                                TcpCall::kLogin,
                                                lab::Nat::UdpBlocked,
                                                lab::Nat::PortRestricted,
                                                lab::TcpAnswers::kHalfThenClose,
                                                lab::TcpAnswers::kWhole,
                                                {PELX_ER_MASTER_NOT_RESPONDING}},
                                         TcpRow{"TheDevicesLoginAtServersThatFallSilent",
                                                TcpCall::kLogin,
                                                lab::Nat::UdpBlocked,
                                                lab::Nat::PortRestricted,
                                                lab::TcpAnswers::kWhole,
                                                lab::TcpAnswers::kHalfThenSilent,
                                                {PELX_ER_FAIL}},
                                         TcpRow{"AConnectAtAMasterThatFallsSilent",
                                                TcpCall::kConnect,
                                                lab::Nat::PortRestricted,
                                                lab::Nat::UdpBlocked,
                                                lab::TcpAnswers::kHalfThenSilent,
                                                lab::TcpAnswers::kWhole,
                                                {PELX_ER_TIMEOUT}},
                                         TcpRow{"AConnectAtServersThatCloseOverTcp",
                                                TcpCall::kConnect,
                                                lab::Nat::PortRestricted,
                                                lab::Nat::UdpBlocked,
                                                lab::TcpAnswers::kWhole,
                                                lab::TcpAnswers::kHalfThenClose,
                                                {PELX_ER_TIMEOUT}},
                                         TcpRow{"AConnectThroughATcpRelayThatFallsSilentInItsAnswer",
                                                TcpCall::kConnect,
                                                lab::Nat::PortRestricted,
                                                lab::Nat::UdpBlocked,
                                                lab::TcpAnswers::kWhole,
                                                lab::TcpAnswers::kRelayHalfThenSilent,
                                                {PELX_ER_TIMEOUT}},
                                         TcpRow{"AnOnlineCheckAtServersThatFallSilent",
                                                TcpCall::kOnlineCheck,
                                                lab::Nat::PortRestricted,
                                                lab::Nat::UdpBlocked,
                                                lab::TcpAnswers::kWhole,
                                                lab::TcpAnswers::kHalfThenSilent,
                                                {PELX_ER_TIMEOUT}}),
                         [](const auto& row) { return std::string(row.param.name); });

}  // namespace
