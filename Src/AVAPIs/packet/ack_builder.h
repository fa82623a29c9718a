// The receiving side of the acknowledgements: the list of AV packets still missing and the acknowledgement
// built from it. The read thread records arrivals; the acknowledgement is built on "threadBBR" in resend
// mode and on "avConnReadThread" otherwise. The loss list and the positions beside it share one lock.
#pragma once

#include <atomic>
#include <cstdint>

#include "bytes.h"
#include "fifo/packet_fifo.h"
#include "packet/sequence.h"
#include "sync.h"

namespace pelx::av {

inline constexpr uint8_t kAckDelayMs = 100;

/// A peer that skips numbers makes us hold one entry for each; this many at most. A sound sender has that
/// many packets missing at once only when four megabytes are lost in one stretch; what comes after the
/// gap is then refused, and the sender's timer brings it again once the held losses have been filled.
inline constexpr uint32_t kMaxHeldLosses = 4096;

/// What the receiver keeps to acknowledge. One a connection, built with it.
struct AckReceiverState {
    // Written by the read thread outside the lock, read by the builder.
    std::atomic<uint8_t> m_cRecvPacket{0};  ///< 1 once any datagram was handled
    std::atomic<uint16_t> m_cRecvNew{0};    ///< packets queued since the previous acknowledgement
    std::atomic<uint8_t> m_cForceSendAck{0};
    std::atomic<uint8_t> m_cClientDelayedAckMs{kAckDelayMs};
    std::atomic<uint16_t> m_cCleanRemoteBuffer{0};        ///< 1 while our clean-buffer request is outstanding
    std::atomic<uint16_t> m_clientAVAckPacketNo{0xFFFF};  ///< last packet of the last frame made ready
    std::atomic<uint16_t> m_clientIOAckPacketNo{0xFFFF};  ///< last packet of the last IO frame completed

    pelx::Mutex m_lostPacketQueueLock;
    // Under m_lostPacketQueueLock.
    packet_fifo_t* m_pCBlockFIFOLostPacket = nullptr;  ///< list, one 2-byte entry a missing number
    uint16_t m_clientRecvPacketNo = 0xFFFF;            ///< newest AV packet number seen
    uint16_t m_clientAckPacketNo = 0;
    uint16_t m_clientLastAckPacketNo = 0xFFFF;
    uint16_t m_clientLastAckRecvPacketNo = 0xFFFF;  ///< newest seen when the previous one was sent
    int32_t m_clientLostPacketNo = -1;              ///< first loss listed in the previous one, -1 for none
    bool lossesFull = false;                        ///< packets beyond kMaxHeldLosses losses are refused

    // The builder's own.
    uint32_t m_sendFrameAckTime = 0;  ///< tick of the previous acknowledgement
};

/// AV packet `packetNo` arrived (the read thread, in the receive engine). A newer number than any seen
/// lists the numbers skipped as lost when `resend` is on; an older one fills its gap. False when a skipped
/// number could not be held, for want of memory or of room: the packet is then not to be taken, and the
/// newest number seen stops at the last loss held, so that every number up to it has either arrived or is
/// listed as lost.
bool noteAvPacket(AckReceiverState& state, uint16_t packetNo, bool resend);

/// The acknowledgement datagram, when one is due at tick `now` (ms): its size in `out`, the serial taken
/// from `numbers`, the counters advanced as though it went out. 0 when none is due. `respondTimeMs` is
/// the connection's estimate; the caller writes the datagram on the channel, and a failed write is not
/// repeated: the next change, or the repeat after half a respond time, sends another.
size_t buildAcknowledgement(AckReceiverState& state, AVSendNumbers& numbers, uint16_t respondTimeMs,
                            uint32_t now, MutableBytes out);

}  // namespace pelx::av
