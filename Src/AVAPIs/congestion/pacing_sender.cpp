// The pacing sender, on the sender thread, once in each of its 10 ms rounds.
//
// Sending the whole room of the window at once would leave in one burst what the path takes over a round
// trip, and fill the queue at its bottleneck. So each call gets half of the room, averaged with what the
// previous call sent: a steady flow settles where each round sends what the acknowledgements free, and
// a flow that starts or drains moves there in a few rounds. Nothing spaces the packets inside a round;
// the round itself is the unit of pacing. The room is capped at 256 KiB, so that even a large window
// leaves at most 128 KiB plus half the previous call's bytes in one round.
//
// A call that sends less than its quota ran out of data. One that sends it all, but would have left room
// for more than an MSS besides, also had less to send than the window allowed. Either way the period is
// application-limited: the rate it shows is the sender's, not the path's.
#include "congestion/pacing_sender.h"

#include <algorithm>

namespace {

constexpr uint32_t kRoomCap = 0x40000;
constexpr int32_t kSkipped = -1;

}  // namespace

void InitPacingSender(PacingSender* sender) {
    *sender = PacingSender{};
}

void SetSendInferface(PacingSender* sender, PacingSenderSendInterface callback, void* userData) {
    sender->m_sendInterface = callback;
    sender->m_sendInterfaceUserData = userData;
}

bool TrySend(PacingSender* sender, uint32_t cwnd, uint32_t /*pacingRate*/, uint32_t inFlight, uint32_t mss,
             uint64_t now, uint32_t /*minRtt*/) {
    if (sender->m_sendInterface == nullptr) return false;
    const uint32_t room = cwnd > inFlight ? cwnd - inFlight : 0;
    uint32_t sent = 0;
    if (room == 0) {
        // Control packets, acknowledgements and resends still go; no new data does.
        sender->m_sendInterface(sender, 0, &sent, sender->m_sendInterfaceUserData);
        sender->m_lastSendStamp = now;
        return false;
    }

    const auto quota =
        static_cast<uint32_t>((uint64_t{std::min(room, kRoomCap)} + sender->m_lastSendBytes) / 2);
    const int32_t result = sender->m_sendInterface(sender, quota, &sent, sender->m_sendInterfaceUserData);
    if (result <= 0) return result != kSkipped;

    sender->m_lastSendBytes = static_cast<uint32_t>(result);
    sender->m_lastSendStamp = now;
    if (sent < quota || sent >= kRoomCap) return true;
    return uint64_t{quota} + mss < room;
}
