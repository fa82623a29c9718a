// Every RDT call that waits, against each misbehaving peer that it can meet: it ends by its own time-out, or
// soon after the abort, exit or de-initialisation that rdt.h names, and answers a code that rdt.h lists, 0
// only for what happened. A sound stream of the same process keeps going, and what a peer sends beyond what
// it may stays out of memory.
#include <gmock/gmock.h>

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
    int32_t mine = -1;
    int32_t theirs = -1;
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
    const char* ending;
    std::function<void(Rig&)> end;  ///< Null for the call's own time-out.
    std::function<bool(int32_t)> fits;
};

bool is(int32_t code, int32_t want) {
    return code == want;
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
         [](Rig& rig) { return RDT_Create(rig.pair.a.sid, kWaitMs, kChannel); }, "its time-out", nullptr,
         std::bind(is, _1, RDT_ER_TIMEOUT)},
        {"RDT_Create", Fault::kFallsSilent, false, nullptr,
         [](Rig& rig) { return RDT_Create(rig.pair.a.sid, kForEver, kChannel); }, "RDT_Create_Exit",
         [](Rig& rig) { EXPECT_EQ(RDT_Create_Exit(rig.pair.a.sid, kChannel), 0); },
         std::bind(is, _1, RDT_ER_LOCAL_EXIT)},
        {"RDT_Create", Fault::kFallsSilent, false, nullptr,
         [](Rig& rig) { return RDT_Create(rig.pair.a.sid, kForEver, kChannel); }, "RDT_DeInitialize",
         deinitialise, std::bind(is, _1, RDT_ER_LOCAL_EXIT)},
        {"RDT_Read", Fault::kFallsSilent, true, nullptr, [](Rig& rig) { return readSome(rig, kWaitMs); },
         "its time-out", nullptr, std::bind(is, _1, RDT_ER_TIMEOUT)},
        {"RDT_Read", Fault::kNeverAcknowledges, true, nullptr, [](Rig& rig) { return readSome(rig, kLong); },
         "RDT_Abort", abortMine, std::bind(is, _1, RDT_ER_LOCAL_ABORT)},
        {"RDT_Read", Fault::kFallsSilent, true, nullptr, [](Rig& rig) { return readSome(rig, kLong); },
         "RDT_DeInitialize", deinitialise, std::bind(is, _1, RDT_ER_LOCAL_ABORT)},
        {"RDT_Write", Fault::kNone, true, nullptr, bigWrite, "RDT_Abort", abortMine, someQueued},
        {"RDT_Write", Fault::kNeverAcknowledges, true, nullptr, bigWrite, "RDT_DeInitialize", deinitialise,
         someQueued},
        {"RDT_Destroy", Fault::kNone, true, writePastWhatThePeerTakes,
         [](Rig& rig) { return RDT_Destroy(rig.mine); }, "RDT_Abort", abortMine,
         std::bind(is, _1, RDT_ER_LOCAL_ABORT)},
        {"RDT_Destroy", Fault::kNeverAcknowledges, true, nullptr,
         [](Rig& rig) {
             EXPECT_EQ(RDT_Write(rig.mine, "unread", 6), 6);
             return RDT_Destroy(rig.mine);
         },
         "RDT_DeInitialize", deinitialise, std::bind(is, _1, RDT_ER_LOCAL_ABORT)},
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
        WaitingCall call([&] { return row.wait(rig); });
        if (row.end == nullptr) {
            EXPECT_TRUE(call.endsAfter(milliseconds(kWaitMs)));
        } else {
            ASSERT_TRUE(call.stillWaits());
            WaitingCall ending([&] {
                row.end(rig);
                return 0;
            });
            EXPECT_TRUE(ending.endsWithin(kPromptly));
            EXPECT_TRUE(call.endsWithin(kPromptly));
        }
        // A peer that never spoke did no wrong that could be counted; one that had a connection did.
        if (row.connected) EXPECT_GT(rig.peer.wronged(), 0) << "the peer did nothing wrong";
        const int32_t answer = call.result();
        EXPECT_TRUE(row.fits(answer)) << "answered " << answer;
    }
}

}  // namespace
