// The requests of a connection that wait for their answers, and the serials on both sides.
#pragma once

#include <cstdint>

#include "fifo/packet_fifo.h"

namespace pelx::av {

struct AvRequestState {
    packet_fifo_t* m_pSBlockFIFORequestList = nullptr;
    uint32_t request_serial = 0;
    uint32_t remote_request_serial = 0;
};

}  // namespace pelx::av
