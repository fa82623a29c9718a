// What each side learns of the link from the statistics: the receiver's answer to a statistic (loss,
// repeats and drops since the previous one) and the sender's respond time, retransmission timeout and
// loss rate. Both run on "avConnReadThread" under the AV connection lock.
#pragma once

#include <atomic>
#include <cstdint>

#include "bytes.h"
#include "fifo/packet_fifo.h"
#include "packet/records.h"

namespace pelx::av {

/// The receiver's counts between two statistics.
struct StatisticCounts {
    uint16_t m_cLastSerialNo = 0xFFFF;  ///< head serial of the datagram of the previous statistic
    uint16_t m_cCurRecvLostRate = 0;    ///< the loss percent last answered
    uint32_t m_cRecvCount = 0;          ///< datagrams handled since, the statistic's own included
    uint32_t m_cRecvRepeat = 0;
    uint32_t m_cRecvDrop = 0;
};

/// The answer to a statistic that datagram `serialNo` carried. Starts the next period: the counts are
/// cleared and the serial and loss percent kept. The caller also sets the acknowledgement delay back to
/// kAckDelayMs.
AVStatisticACK answerStatistic(StatisticCounts& counts, uint16_t serialNo, const AVStatistic& statistic);

/// The most ready-made answers, to statistics and to logins, that wait for the send thread. It writes all
/// of them out every round of 10 ms, and a sound peer sends a statistic at most every 200 ms and repeats its
/// login at most every 50 ms: this holds a second of them, had the send thread fallen that far behind.
/// What a faster peer asks beyond it goes unanswered.
inline constexpr uint32_t kMostQueuedAnswers = 64;

/// Queues one answer datagram on `answers`, the list that the send thread writes out. False when
/// kMostQueuedAnswers already wait or memory ran out.
bool queueAnswer(packet_fifo_t* answers, Bytes datagram);

/// The answer to a statistic, queued as a whole datagram with queueAnswer. False when it was not; the next
/// period starts either way.
bool queueStatisticAnswer(packet_fifo_t* answers, StatisticCounts& counts, uint16_t serialNo,
                          const AVStatistic& statistic);

inline constexpr uint16_t kLeastRtoMs = 200;
inline constexpr uint16_t kMostRtoMs = 30000;

/// The sender's estimates of the link, kept for the life of the connection. The read thread writes them;
/// "threadBBR" reads them for its resend timer, its FEC groups and the acknowledgement's repeat.
struct LinkEstimates {
    std::atomic<uint16_t> respondTimeMs{0};  ///< smoothed round trip
    std::atomic<uint16_t> m_sRTO{kLeastRtoMs};
    std::atomic<int16_t> m_sPacketLostRate{0};         ///< smoothed, percent
    std::atomic<uint32_t> m_sRecvStatisticAckTime{0};  ///< tick of the latest answer; 0 before the first
    std::atomic<uint32_t> m_ack_delayed{0};            ///< set by the send engine when answers stop coming
};

/// Takes in the peer's answer to one of our statistics at tick `now` (ms); answers come again, so
/// m_ack_delayed is cleared.
void takeStatisticAnswer(LinkEstimates& estimates, const AVStatisticACK& answer, uint32_t now);

}  // namespace pelx::av
