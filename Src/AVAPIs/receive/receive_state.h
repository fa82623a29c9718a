// What the receiving side of the packet protocol keeps in a connection: the receive queues, the numbers
// it has seen and delivered, FEC decoding and what it owes the sender in acknowledgements. The read
// thread fills it under the connection lock; the receiving calls and the sender
// thread read it.
#pragma once

#include <atomic>
#include <cstdint>

#include "congestion/link_estimates.h"
#include "fifo/packet_fifo.h"
#include "packet/ack_builder.h"
#include "packet/fec_decode.h"
#include "sync.h"

namespace pelx::av {

struct AvReceiveState : AckReceiverState, StatisticCounts {
    packet_fifo_t* m_pCBlockFIFOIOFrame = nullptr;      ///< tree: IO packets by IO frame and position
    packet_fifo_t* m_pCBlockFIFORecvIOFrame = nullptr;  ///< list: user IO frames for the application
    packet_fifo_t* m_pCBlockFIFOAVFrame = nullptr;      ///< tree: AV packets by frame and position
    packet_fifo_t* m_pCBlockFIFONewRecv = nullptr;      ///< list: AV packets not yet placed in their frame
    packet_fifo_t* m_pCBlockFIFORecvVFrame = nullptr;   ///< tree: whole video frames, ready
    packet_fifo_t* m_pCBlockFIFORecvAFrame = nullptr;   ///< tree: whole audio frames and lost-frame marks
    AVFECDecodeGroups m_fecGroups;                      ///< the groups of the decode window
    uint16_t recv_fec_time = 0;                         ///< low 16 bits of the tick of the last parity packet
    uint32_t m_recvIOFrmNo = 0xFFFFFFFF;                ///< last IO frame completed or skipped in order
    /// The last AV frame moved to a ready queue; "threadBBR" reads it for its statistics line.
    std::atomic<uint32_t> m_recvAVFrmNo{0xFFFFFFFF};
    uint32_t m_recvAFrmNo = 0xFFFFFFFF;  ///< per-kind number of the last audio frame moved
    uint32_t m_recvVFrmNo = 0xFFFFFFFF;
    uint32_t m_usrRecvAVFrmNo = 0xFFFFFFFF;  ///< last AV frame handed to the application
    uint32_t m_nExpectedFrmNo = 0;           ///< running index of the video frames handed out
    uint32_t usrRcvFrmIdx = 0;               ///< and of the audio frames
    std::atomic<bool> m_fifo_av_frame_in_use_by_recv_thread{false};
    /// Told when a user IO frame is complete, so that an IO receive need not poll for it.
    Event m_ioFrameReady;
};

}  // namespace pelx::av
