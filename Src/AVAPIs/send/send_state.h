// What the sending side of the packet protocol keeps in a connection: the send queues, the numbers it
// hands out, FEC encoding, BBR and the pacing sender. The sender thread and the sending calls share it.
#pragma once

#include <atomic>
#include <cstdint>

#include "congestion/bbr.h"
#include "congestion/link_estimates.h"
#include "congestion/pacing_sender.h"
#include "fifo/packet_fifo.h"
#include "packet/ack_intake.h"
#include "packet/fec_encode.h"
#include "packet/sequence.h"
#include "sync.h"
#include "thread.h"

namespace pelx::av {

inline constexpr uint32_t kAckedPacketsMax = 4096;
inline constexpr uint32_t kNoFrameYet = 0xFFFFFFFF;

/// The numbers (AVSendNumbers) are changed under the connection lock by the sending calls, but for the
/// datagram serial, which the sender and the read thread take atomically (_getSerialNo), and the packet
/// and frame counters of first transmissions, which only the sender thread advances.
struct AvSendState : AckSenderState, SendQueues, AVSendNumbers, LinkEstimates {
    AvSendState() {
        m_sendAVFrmNo = kNoFrameYet;
        m_sendIOFrmNo = kNoFrameYet;
    }

    packet_fifo_t* m_pSBlockFIFOIOFrame = nullptr;
    packet_fifo_t* m_pSBlockFIFOStaticticLoginAck = nullptr;
    uint32_t m_frmNo = 0;  ///< the next application frame
    uint8_t m_sClientDelayedAckMs = 100;

    // The blocking IO-control send, under the connection lock but for the exit flag.
    uint32_t IoCtrlExpectedAckFrmNo = 0;
    uint8_t bSendIoCtrlCalling = 0;
    std::atomic<uint8_t> bForceExitSendIoCtrl{0};

    // The clean and reset exchanges.
    uint8_t bCleanBufferCalling = 0;  ///< client
    uint16_t m_cCleanBufSerial = 0;   ///< client
    uint16_t m_cResetBufSerial = 0;   ///< client
    uint16_t m_sCleanBufSerial = 0;   ///< server
    uint16_t m_sResetBufSerial = 0;   ///< server
    std::atomic<uint8_t> m_sResetRemoteBuffer{0};

    // The sender thread's own.
    uint32_t m_sIORTO = 50;
    uint32_t m_sendStatisticTime = 0;
    uint32_t m_lastSendStatisticTime = 0;
    uint32_t m_sCallSendFrmTime250ms = 0;
    uint32_t m_sCallSendFrmTime1000ms = 0;
    bool m_bookkeepingStarted = false;
    bool m_bandwidthMeasured = false;
    std::atomic<uint16_t> m_sEstimatedBandwidth{0};  ///< KiB/s; the status query reads it
    uint32_t m_restrict_send_time = 0;
    uint64_t last_try_send_time = 0;
    uint32_t m_senderRounds = 0;

    std::atomic<uint8_t> m_fecEnable{0};  ///< the starts turn it on once the sender thread runs
    uint8_t m_FECnValue = 20;
    uint8_t m_FECkValue = 1;
    uint16_t m_FECGroupNo = 0;
    uint8_t m_FECSerialNo = 0;
    AVFECEncodeGroup m_fecEncoder;                 ///< the sender thread's
    packet_fifo_t* m_pFECDataBlockFIFO = nullptr;  ///< created with the others; the encoder keeps its own
    packet_fifo_t* m_pFECRedundBlockFIFO = nullptr;

    BBR m_bbr;
    Mutex m_BBRLock;
    PacingSender m_sender{};
    Thread bbrThread;
    packet_t** m_acked_packets = nullptr;  ///< Acknowledged packets waiting to be freed.
    uint32_t m_acked_packets_size = 0;
    uint32_t m_acked_packets_max_size = kAckedPacketsMax;
    std::atomic<bool> m_fifo_av_frame_in_use_by_send_thread{false};
};

}  // namespace pelx::av
