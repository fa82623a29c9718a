// What the sending side of the packet protocol keeps in a connection: the send queues, the numbers it
// hands out, FEC encoding, BBR and the pacing sender. The sender thread and the sending calls share it.
#pragma once

#include <atomic>
#include <cstdint>

#include "congestion/bbr.h"
#include "congestion/pacing_sender.h"
#include "fifo/packet_fifo.h"
#include "packet/ack_intake.h"
#include "packet/sequence.h"
#include "sync.h"
#include "thread.h"

namespace pelx::av {

inline constexpr uint32_t kAckedPacketsMax = 4096;

struct AvSendState : AckSenderState, SendQueues {
    AVSendNumbers m_numbers;  ///< serials of every datagram this side writes, and its packet numbers
    packet_fifo_t* m_pSBlockFIFOIOFrame = nullptr;
    packet_fifo_t* m_pSBlockFIFOStaticticLoginAck = nullptr;
    uint32_t m_sendIOFrmNo = 0xFFFFFFFF;
    uint32_t m_sendAVFrmNo = 0xFFFFFFFF;
    uint32_t m_sRTO = 200;
    uint32_t m_sIORTO = 50;
    uint8_t m_sClientDelayedAckMs = 100;

    uint8_t m_fecEnable = 0;
    uint8_t m_FECnValue = 20;
    uint8_t m_FECkValue = 1;
    packet_fifo_t* m_pFECDataBlockFIFO = nullptr;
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
