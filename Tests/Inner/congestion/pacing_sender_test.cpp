/*
 * Drives TrySend through a scripted send callback and checks the quota it offers, its answer on
 * whether the window went unused, and what it remembers of the last send. Script is attached after
 * InitPacingSender and before TrySend. The first test sets that memory by hand for a single call;
 * the second lets it carry over from call to call.
 */
#include "congestion/pacing_sender.h"

#include <gtest/gtest.h>

namespace {

constexpr uint32_t kMss = 14300;
constexpr uint64_t kNow = 1'767'000'000'000'000;

/// The send call's side: what it was offered, and how much of it it sends.
struct Script {
    int32_t result = 0;  ///< -1 to skip; otherwise sends min(quota, `willSend`)
    uint32_t willSend = UINT32_MAX;
    uint32_t offered = UINT32_MAX;
    int calls = 0;

    static int32_t send(PacingSender* /*sender*/, uint32_t quota, uint32_t* sent, void* userData) {
        auto& script = *static_cast<Script*>(userData);
        ++script.calls;
        script.offered = quota;
        if (script.result < 0) return script.result;
        *sent += std::min(quota, script.willSend);
        return static_cast<int32_t>(*sent);
    }
};

TEST(PacingSender, OffersHalfTheRoomAveragedWithThePreviousSendAndTellsWhenTheWindowWentUnused) {
    struct Case {
        const char* name;
        uint32_t cwnd, inFlight, lastBytes;
        int32_t result;
        uint32_t willSend;
        uint32_t quota;
        bool appLimited;
    };
    for (const Case c : {
             // The quota is (room + last send) / 2, here (80000 + 0) / 2 = 40000. The capped case
             // shows a room of 262144 and not 1430000: (262144 + 10000) / 2 = 136072. A full
             // window offers 0, not half of the last 5000.
             Case{"room left beside the quota", 100000, 20000, 0, 0, UINT32_MAX, 40000, true},
             Case{"steady: the room is what was sent", 100000, 70000, 30000, 0, UINT32_MAX, 30000, false},
             Case{"room capped", 1430000, 0, 10000, 0, UINT32_MAX, 136072, true},
             Case{"sent less than offered", 100000, 70000, 30000, 0, 1000, 30000, true},
             Case{"nothing to send", 100000, 70000, 30000, 0, 0, 30000, true},
             Case{"skipped", 100000, 20000, 5000, -1, UINT32_MAX, 42500, false},
             Case{"window full", 100000, 100000, 5000, 0, UINT32_MAX, 0, false},
             Case{"more than full", 100000, 120000, 5000, 0, UINT32_MAX, 0, false},
         }) {
        SCOPED_TRACE(c.name);
        Script script{c.result, c.willSend};
        PacingSender sender;
        InitPacingSender(&sender);
        SetSendInferface(&sender, Script::send, &script);
        sender.m_lastSendBytes = c.lastBytes;
        sender.m_lastSendStamp = 1;

        EXPECT_EQ(TrySend(&sender, c.cwnd, 143000, c.inFlight, kMss, kNow, 40000), c.appLimited);
        EXPECT_EQ(script.calls, 1);
        EXPECT_EQ(script.offered, c.quota);
        const uint32_t sent = c.result < 0 || c.quota == 0 ? 0 : std::min(c.quota, c.willSend);
        const bool sentSomething = sent > 0;
        EXPECT_EQ(sender.m_lastSendBytes, sentSomething ? sent : c.lastBytes);
        // A quota of 0 refreshes the stamp although nothing went out. A skip, or 0 bytes sent from
        // a real quota, leaves the stamp at 1 and the byte count alone.
        EXPECT_EQ(sender.m_lastSendStamp, sentSomething || c.quota == 0 ? kNow : 1U);
    }
}

TEST(PacingSender, ASteadyFlowSettlesOnWhatTheAcknowledgementsFree) {
    // A window of 100 KB of which 10 KB are acknowledged between calls: within a few calls the sender
    // sends 10 KB each time, not the room of the window at once.
    Script script;
    PacingSender sender;
    InitPacingSender(&sender);
    SetSendInferface(&sender, Script::send, &script);
    uint32_t inFlight = 0;
    uint32_t largest = 0;
    for (int round = 0; round < 40; ++round) {
        TrySend(&sender, 100000, 0, inFlight, kMss, kNow + round * 10000, 0);
        const uint32_t sent = script.offered;
        if (round >= 20) largest = std::max(largest, sent);
        // Acknowledging no more than is in flight keeps the unsigned count from wrapping. The
        // balance is 90000 in flight: room 10000 and last send 10000 give a quota of 10000, which
        // the next acknowledgement frees again.
        inFlight = inFlight + sent - std::min(inFlight + sent, 10000U);
    }
    EXPECT_LE(largest, 10500U);
    EXPECT_GE(sender.m_lastSendBytes, 9500U);
}

}  // namespace
