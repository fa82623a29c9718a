// The sending side of the acknowledgements: what one acknowledgement takes off the send queues, which
// packets it sends again, and what it tells BBR. Runs on "avConnReadThread" under the AV connection lock;
// "threadBBR" changes the same AV queue under that queue's lock, which this holds while it marks.
#pragma once

#include <atomic>
#include <cstdint>

#include "congestion/bbr.h"
#include "congestion/link_estimates.h"
#include "fifo/packet_fifo.h"
#include "packet/datagram.h"
#include "packet/sequence.h"
#include "sync.h"

namespace pelx::av {

/// The send record that heads every entry of the AV send queue, before its FEC head and frame head.
struct AVSendPacketInfo {
    uint32_t nSendTime;  ///< tick of the latest transmission
    uint16_t nResend;    ///< non-zero once the packet was sent again
    uint16_t nPacketType;
    uint32_t nAVFrmNo;
};
static_assert(kIsPacketRecord<AVSendPacketInfo, 12>);

/// Where the frame head of a queued AV packet lies in its entry's head.
inline constexpr uint16_t kSendFrameHeadAt = sizeof(AVSendPacketInfo) + sizeof(AVFECHead);
inline constexpr uint16_t kSendHeadBytes = kSendFrameHeadAt + sizeof(AVFrameHead);

inline constexpr uint32_t kNoIoAckYet = 0x10000;

/// The queues and figures of the sender that an acknowledgement changes. One a connection.
struct AckSenderState {
    std::atomic<uint32_t> m_sAckBytePerSec{0};  ///< the send engine reads and clears it every second
    std::atomic<int32_t> m_retIOCtrlResult{0};  ///< non-zero while an IO send waits for its acknowledgement
    /// The IO packets before this number are acknowledged; above 16 bits until the first acknowledgement.
    /// The sender thread reads it for the IO packets that it holds outside the queues while it writes them.
    std::atomic<uint32_t> m_ioAckedUpTo{kNoIoAckYet};
    uint32_t rack_xmit_time = 0;  ///< send tick of the newest packet reported, the reference for losses
    uint16_t rack_advanced = 0;   ///< a loss walk is due
    /// Wakes the calls that wait for the peer (IO-control send, clean, reset) whenever something that may
    /// end their wait happened: an answer, an exit, a stop, the end of the session. The connection's own,
    /// since a stop rebuilds this state while such a call still waits; null while none is bound.
    pelx::Event* m_sendWaiters = nullptr;
};

struct SendQueues {
    packet_fifo_t* m_pSBlockFIFOAVFrame;
    packet_fifo_t* m_pSBlockFIFOIONonAcked;
    packet_fifo_t* m_pSBlockFIFOIOResend;
};

/// What the connection knows when an acknowledgement arrives.
struct AckSituation {
    uint32_t now;            ///< tick, ms
    uint64_t nowUs;          ///< the monotonic clock, for BBR
    uint16_t respondTimeMs;  ///< the current estimate
    uint16_t m_IOPacketNo;   ///< number of the next IO packet to queue
    BBR* bbr;                ///< in resend mode only, else null
};

struct AckOutcome {
    uint32_t ackedBytes;    ///< counted into m_sAckBytePerSec
    uint32_t resendMarked;  ///< AV packets set to be sent again
};

/// Takes in one acknowledgement (a datagram of form acknowledgement). Counts it in `counts`.
AckOutcome takeAcknowledgement(AckSenderState& state, StatisticCounts& counts, const SendQueues& queues,
                               const Datagram& datagram, const AckSituation& situation);

}  // namespace pelx::av
