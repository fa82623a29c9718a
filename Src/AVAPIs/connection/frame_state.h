// What the older frame protocol keeps in a connection. A connection of the packet protocol creates the
// queues too, since a start does not yet know which protocol the login will agree on.
#pragma once

#include <cstdint>

#include "fifo/block_fifo.h"
#include "sync.h"

enum AV_BUFFER_RESET_STATUS : uint8_t {
    RESET_OK = 0,
    RESET_SENT = 1,
    RESET_RECIEVED = 2,
    RESET_ACK_RECIEVED = 3
};

namespace pelx::av {

struct AvFrameProtocolState {
    block_fifo_t* m_pBlockFIFO = nullptr;
    block_fifo_t* m_pBlockFIFOioctrl = nullptr;
    block_fifo_t* m_pBlockFIFOResend = nullptr;
    block_fifo_t* m_pBlockFIFOCompleted = nullptr;
    block_fifo_t* m_pBlockFIFOAudioCompleted = nullptr;
    Mutex m_resendBufferLock;
    AV_BUFFER_RESET_STATUS eVideoResetStatus = RESET_OK;
    AV_BUFFER_RESET_STATUS eAudioResetStatus = RESET_OK;
    uint8_t nResetVideoSerialNo = 0;
    uint8_t nResetAudioSerialNo = 0;
    uint32_t m_IOCtrlSendingTime = 0;
    uint32_t nCallRecvVideoTime = 0;
    uint32_t nCallRecvAudioTime = 0;
    uint32_t m_nAudioSlotSize = 128;
    uint32_t m_audioNotReadyMs = 0;
    uint32_t m_audioBaseMs = 0;
};

}  // namespace pelx::av
