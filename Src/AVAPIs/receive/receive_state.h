// What the receiving side of the packet protocol keeps in a connection: the receive queues, the numbers
// it has seen and delivered, FEC decoding and what it owes the sender in acknowledgements. The read
// thread fills it under the connection lock; the receiving calls and the sender thread read it.
#pragma once

#include <atomic>
#include <cstdint>

#include "fifo/packet_fifo.h"
#include "packet/ack_builder.h"

namespace pelx::av {

struct AvReceiveState : AckReceiverState {
    packet_fifo_t* m_pCBlockFIFOIOFrame = nullptr;
    packet_fifo_t* m_pCBlockFIFORecvIOFrame = nullptr;
    packet_fifo_t* m_pCBlockFIFOAVFrame = nullptr;
    packet_fifo_t* m_pCBlockFIFONewRecv = nullptr;
    packet_fifo_t* m_pCBlockFIFORecvVFrame = nullptr;
    packet_fifo_t* m_pCBlockFIFORecvAFrame = nullptr;
    packet_fifo_t* m_cFECDataBlockFIFO = nullptr;
    packet_fifo_t* m_cFECRedundBlockFIFO = nullptr;
    uint16_t m_cLastSerialNo = 0xFFFF;
    uint32_t m_recvIOFrmNo = 0xFFFFFFFF;
    uint32_t m_recvAVFrmNo = 0xFFFFFFFF;
    uint32_t m_usrRecvAVFrmNo = 0xFFFFFFFF;
    std::atomic<bool> m_fifo_av_frame_in_use_by_recv_thread{false};
};

}  // namespace pelx::av
