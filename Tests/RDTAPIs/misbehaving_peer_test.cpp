// Every RDT call that waits, against each misbehaving peer that it can meet: it ends by its own time-out, or
// soon after the abort, exit or de-initialisation that rdt.h names, and answers a code that rdt.h lists, 0
// only for what happened. A sound stream of the same process keeps going, and what a peer sends beyond what
// it may stays out of memory.
#include <gmock/gmock.h>

#include <atomic>
#include <functional>
#include <future>
#include <memory>
#include <string>

#include "RDTAPIs/rdt_support.h"
#include "Support/session_pair.h"
#include "Support/waiting_call.h"
#include "misbehaviour.h"
#include "process.h"
#include "reliability/receive_list.h"

namespace {

using namespace test;
using lab::Fault;
using std::chrono::milliseconds;

constexpr uint8_t kChannel = 1;
constexpr int32_t kWaitMs = 2000;
constexpr int32_t kForEver = 0;  // a create waits as long as the session lives
constexpr int32_t kLong = 60000;
constexpr uint8_t kRevision = 5;

bool isHeartbeat(std::string_view datagram) {
    const auto message = parseMessage(datagram);
    return message &&
           (message->head.MsgType == RDT_MSG_HEARTBIT || message->head.MsgType == RDT_MSG_HEARTBIT_ACK);
}

/// A pair of sessions whose `b` misbehaves, and a stream on each end once connect() made them.
struct Rig {
    explicit Rig(Fault fault, const Rig* first = nullptr, uint32_t number = 0)
        : peer(fault, isHeartbeat),
          own(first == nullptr ? std::make_unique<SessionPair>(peer)
                               : std::make_unique<SessionPair>(first->pair, number, &peer)),
          pair(*own) {}
    Rig(const Rig&) = delete;
    Rig& operator=(const Rig&) = delete;
    ~Rig() {
        if (mine >= 0) RDT_Abort(mine);
        if (theirs >= 0) RDT_Abort(theirs);
    }

    bool connect() {
        auto other =
            std::async(std::launch::async, [this] { return RDT_Create(pair.b.sid, 20000, kChannel); });
        mine = RDT_Create(pair.a.sid, 20000, kChannel);
        theirs = other.get();
        return mine >= 0 && theirs >= 0;
    }

    lab::Misbehaviour peer;
    std::unique_ptr<SessionPair> own;
    SessionPair& pair;
    // The call under test reads them while the row's ending may clear them.
    std::atomic<int32_t> mine{-1};
    std::atomic<int32_t> theirs{-1};
};

/// RDT for the whole test: a row that ends it starts it again.
class MisbehavingRdtPeer : public testing::Test {
protected:
    RdtModule rdt;
};

void deinitialise(Rig& rig) {
    EXPECT_EQ(RDT_DeInitialize(), 0);
    rig.mine = rig.theirs = -1;
    EXPECT_GT(RDT_Initialize(), 0);
}

void abortMine(Rig& rig) {
    EXPECT_EQ(RDT_Abort(rig.mine), 0);
    rig.mine = -1;
}

/// Fills the peer's reader, which reads nothing, and the stream beyond it: without a limit a write takes
/// all, so that what waits is the destroy.
void writePastWhatThePeerTakes(const Rig& rig) {
    ASSERT_EQ(RDT_Set_Max_SendBuffer_Size(rig.mine, 0), 0);
    ASSERT_EQ(writePattern(rig.mine, 1, pelx::rdt::kMaxUnreadBytes + (8u << 20)), 0);
}

int32_t readSome(const Rig& rig, int32_t timeoutMs) {
    char buffer[4096];
    return RDT_Read(rig.mine, buffer, sizeof buffer, timeoutMs);
}

struct WaitRow {
    const char* call;
    Fault fault;
    bool connected;  ///< The peer misbehaves from an established stream on; otherwise it never answered.
    std::function<void(const Rig&)> before;
    std::function<int32_t(Rig&)> wait;
    bool (*ready)(const Rig&);  ///< What holds once the call waits as the row means, or null.
    const char* ending;
    std::function<void(Rig&)> end;  ///< Null for the call's own time-out.
    std::function<bool(int32_t)> fits;
};

bool is(int32_t code, int32_t want) {
    return code == want;
}

/// A write waits once more than its 4 MiB wait for acknowledgement.
bool writeWaits(const Rig& rig) {
    return sendQueue(rig.mine) > (4u << 20);
}

/// A destroy has closed the writes once it runs.
bool destroyWaits(const Rig& rig) {
    return RDT_Flush(rig.mine) == RDT_ER_DESTROYED;
}

const std::vector<WaitRow>& waitRows() {
    using namespace std::placeholders;
    // More than the peer's reader holds and the 4 MiB that may wait for acknowledgement together.
    static const auto bigWrite = [](Rig& rig) {
        static const std::vector<char> bytes(32u << 20, 'w');
        return RDT_Write(rig.mine, bytes.data(), static_cast<int32_t>(bytes.size()));
    };
    // What a write cut short answers: the bytes it queued, past the 4 MiB that it may have out.
    static const auto someQueued = [](int32_t answer) { return answer > (4 << 20) && answer < (32 << 20); };
    static const std::vector<WaitRow> rows = {
        {"RDT_Create", Fault::kFallsSilent, false, nullptr,
         [](Rig& rig) { return RDT_Create(rig.pair.a.sid, kWaitMs, kChannel); }, nullptr, "its time-out",
         nullptr, std::bind(is, _1, RDT_ER_TIMEOUT)},
        {"RDT_Create", Fault::kFallsSilent, false, nullptr,
         [](Rig& rig) { return RDT_Create(rig.pair.a.sid, kForEver, kChannel); }, nullptr, "RDT_Create_Exit",
         [](Rig& rig) { EXPECT_EQ(RDT_Create_Exit(rig.pair.a.sid, kChannel), 0); },
         std::bind(is, _1, RDT_ER_LOCAL_EXIT)},
        {"RDT_Create", Fault::kFallsSilent, false, nullptr,
         [](Rig& rig) { return RDT_Create(rig.pair.a.sid, kForEver, kChannel); }, nullptr, "RDT_DeInitialize",
         deinitialise, std::bind(is, _1, RDT_ER_LOCAL_EXIT)},
        {"RDT_Read", Fault::kFallsSilent, true, nullptr, [](Rig& rig) { return readSome(rig, kWaitMs); },
         nullptr, "its time-out", nullptr, std::bind(is, _1, RDT_ER_TIMEOUT)},
        {"RDT_Read", Fault::kFallsSilent, true, nullptr, [](Rig& rig) { return readSome(rig, kLong); },
         nullptr, "RDT_Abort", abortMine, std::bind(is, _1, RDT_ER_LOCAL_ABORT)},
        {"RDT_Read", Fault::kFallsSilent, true, nullptr, [](Rig& rig) { return readSome(rig, kLong); },
         nullptr, "RDT_DeInitialize", deinitialise, std::bind(is, _1, RDT_ER_LOCAL_ABORT)},
        {"RDT_Write", Fault::kNone, true, nullptr, bigWrite, writeWaits, "RDT_Abort", abortMine, someQueued},
        {"RDT_Write", Fault::kNeverAcknowledges, true, nullptr, bigWrite, writeWaits, "RDT_DeInitialize",
         deinitialise, someQueued},
        {"RDT_Destroy", Fault::kNone, true, writePastWhatThePeerTakes,
         [](Rig& rig) { return RDT_Destroy(rig.mine); }, destroyWaits, "RDT_Abort", abortMine,
         std::bind(is, _1, RDT_ER_LOCAL_ABORT)},
        {"RDT_Destroy", Fault::kNeverAcknowledges, true, nullptr,
         [](Rig& rig) {
             EXPECT_EQ(RDT_Write(rig.mine, "unread", 6), 6);
             return RDT_Destroy(rig.mine);
         },
         destroyWaits, "RDT_DeInitialize", deinitialise, std::bind(is, _1, RDT_ER_LOCAL_ABORT)},
    };
    return rows;
}

// The peer never lets the call go (it is silent, takes nothing, or reads nothing while it lives); what
// ends the call ends it soon with a code of rdt.h, and returns soon itself.
TEST_F(MisbehavingRdtPeer, EveryCallThatWaitsEndsByItsTimeOutOrSoonAfterWhatEndsIt) {
    for (const WaitRow& row : waitRows()) {
        SCOPED_TRACE(std::string(row.call) + " ended by " + row.ending);
        Rig rig(row.fault);
        if (row.connected) {
            ASSERT_TRUE(rig.connect());
        }
        if (row.before) row.before(rig);
        rig.peer.begin();
        const int32_t answer = runToItsEnd(
            [&] { return row.wait(rig); }, row.end ? std::function<void()>([&] { row.end(rig); }) : nullptr,
            milliseconds(kWaitMs), kAMoment, [&] { deinitialise(rig); },
            row.ready ? std::function<bool()>([&] { return row.ready(rig); }) : nullptr);
        EXPECT_TRUE(row.fits(answer)) << "answered " << answer;
    }
}

// The peer falls silent with written data unacknowledged: the destroy gives up after 5 s of silence, and
// tells that not all of it arrived.
TEST_F(MisbehavingRdtPeer, ThatFallsSilentMakesTheDestroyTellWhatDidNotArrive) {
    Rig rig(Fault::kFallsSilent);
    ASSERT_TRUE(rig.connect());
    rig.peer.begin();
    ASSERT_EQ(writePattern(rig.mine, 5, 100000), 0);
    WaitingCall destroy([&] { return RDT_Destroy(rig.mine); });
    EXPECT_TRUE(destroy.endsAfter(5s));
    EXPECT_EQ(destroy.result(), RDT_ER_TIMEOUT);
    rig.mine = -1;
}

// The secure create's handshake meets a peer whose message ends half-way, and which then falls silent: the
// create ends by its own time-out, or soon after RDT_Create_Exit, and gives no stream.
TEST_F(MisbehavingRdtPeer, WhoseHandshakeIsCutLeavesTheSecureCreateToItsTimeOutOrItsExit) {
    for (const bool exits : {false, true}) {
        SCOPED_TRACE(exits ? "RDT_Create_Exit" : "its time-out");
        lab::Misbehaviour peer(Fault::kEndsHalfWay);
        SessionPair pair(CHARA_PELX_DEVICE, &peer);
        peer.begin();
        auto counterpart = std::async(std::launch::async, [&] {
            return RDT_Client_Create(pair.b.sid, kChannel, clientPassword, nullptr, kWaitMs);
        });
        const int32_t created = runToItsEnd(
            [&] {
                return RDT_Server_Create(pair.a.sid, kChannel, serverPassword, nullptr,
                                         exits ? kLong : kWaitMs);
            },
            exits ? std::function<void()>([&] { EXPECT_EQ(RDT_Create_Exit(pair.a.sid, kChannel), 0); })
                  : nullptr,
            milliseconds(kWaitMs), kAMoment,
            [] {
                RDT_DeInitialize();
                RDT_Initialize();
            });
        // A handshake that runs out of time has failed.
        EXPECT_EQ(created, exits ? RDT_ER_LOCAL_EXIT : RDT_ER_CREATE_DTLS_FAIL);
        const int32_t theirs = counterpart.get();
        if (theirs >= 0) RDT_Abort(theirs);
        if (created >= 0) RDT_Abort(created);
        EXPECT_GT(peer.wronged(), 0);
    }
}

// A peer that answers everything twice, or late, loses nothing and gets nothing twice: both directions
// carry their bytes in order, and each side's destroy answers that all of it arrived.
TEST_F(MisbehavingRdtPeer, WhoseAnswersComeTwiceOrLateGetsAndGivesEveryByteOnce) {
    struct Row {
        Fault fault;
        uint64_t bytes;  // fewer where every round trip takes the lateness
    };
    for (const Row row : {Row{Fault::kAnswersTwice, 2u << 20}, {Fault::kAnswersLate, 256u << 10}}) {
        SCOPED_TRACE(static_cast<int>(row.fault));
        Rig rig(row.fault);
        rig.peer.begin();
        ASSERT_TRUE(rig.connect());
        auto back = std::async(std::launch::async, [&] {
            EXPECT_EQ(writePattern(rig.theirs, 2, row.bytes), 0);
            return readPattern(rig.theirs, 3, row.bytes).rightBytes;
        });
        EXPECT_EQ(writePattern(rig.mine, 3, row.bytes), 0);
        EXPECT_EQ(readPattern(rig.mine, 2, row.bytes).rightBytes, row.bytes);
        EXPECT_EQ(back.get(), row.bytes);
        EXPECT_GT(rig.peer.wronged(), 0);
        auto theirs = std::async(std::launch::async, [&] { return RDT_Destroy(rig.theirs); });
        EXPECT_EQ(RDT_Destroy(rig.mine), 0);
        EXPECT_EQ(theirs.get(), 0);
        rig.mine = rig.theirs = -1;
    }
}

// A peer whose datagrams end half-way through their message, or that floods the stream with packets of
// numbers far beyond its window and heartbeats of indexes that no stream has: none of it is read or held,
// and the stream goes on with what the peer sends right.
TEST_F(HandMadePeer, WhoseMessagesAreCutOrMadeUpHasNoneReadOrHeld) {
    HandPeer peer(core, kRevision);
    const int32_t id = peer.establish();
    ASSERT_GE(id, 0);
    const int64_t before = lab::heldBytes();
    const std::string body(1000, 'c');
    // The head tells 1000 bytes, and half of them come.
    peer.send(peer.header(RDT_MSG_DATA, {0, 0}, 1000), std::string_view(body).substr(0, 500));
    constexpr uint32_t kMadeUp = 20000;
    for (uint32_t n = 0; n < kMadeUp; ++n) {
        peer.sendData(0x40000000U + n * 7919U, body);
        if (n % 1000 == 0) {
            RDTPacketHead_t stranger = peer.header(RDT_MSG_HEARTBIT);
            stranger.Reserved = static_cast<uint8_t>(200 + n / 1000);
            peer.send(stranger);
        }
    }
    peer.sendData(0, "right");
    char buffer[2048];
    ASSERT_EQ(RDT_Read(id, buffer, sizeof buffer, 20000), 5);
    EXPECT_EQ(std::string(buffer, 5), "right");
    EXPECT_EQ(RDT_Read(id, buffer, sizeof buffer, 200), RDT_ER_TIMEOUT);
    st_RDT_Status status{};
    ASSERT_EQ(RDT_Status_Check(id, &status), 0);
    EXPECT_EQ(status.BufSizeInRecvQueue, 0u);
    // Twenty thousand packets of a thousand bytes would be 20 MB.
    EXPECT_LT(lab::heldBytes() - before, int64_t{4} << 20);
    EXPECT_EQ(RDT_Abort(id), 0);
}

// One stream whose peer reads nothing holds a write and a destroy; a second stream of the same process, on
// another session, carries its bytes all the same.
TEST_F(MisbehavingRdtPeer, ThatReadsNothingLeavesASecondStreamItsWay) {
    Rig stuck(Fault::kNone);
    ASSERT_TRUE(stuck.connect());
    WaitingCall write([&] {
        static const std::vector<char> bytes(32u << 20, 'w');
        return RDT_Write(stuck.mine, bytes.data(), static_cast<int32_t>(bytes.size()));
    });
    ASSERT_TRUE(write.stillWaits());
    Rig sound(Fault::kNone, &stuck, 1);
    ASSERT_TRUE(sound.connect());
    constexpr uint64_t kBytes = 8u << 20;
    auto reading =
        std::async(std::launch::async, [&] { return readPattern(sound.theirs, 4, kBytes).rightBytes; });
    EXPECT_EQ(writePattern(sound.mine, 4, kBytes), 0);
    EXPECT_EQ(reading.get(), kBytes);
    EXPECT_TRUE(write.stillWaits(0ms));
    EXPECT_EQ(RDT_Abort(stuck.mine), 0);
    stuck.mine = -1;
    EXPECT_TRUE(write.endsWithin(kPromptly));
}

}  // namespace
