// The statistics of a connection, both rings and when each was last sent to the peer. The sending calls,
// the read thread and the sender thread count into them, each ring under its own lock.
#pragma once

#include <cstdint>

#include "congestion/statistics.h"

namespace pelx::av {

struct AvQualityState : StatisticRings {
    uint32_t m_statisticalDataSlotSendingTime = 0;
    uint32_t m_statisticalClientDataSlotSendingTime = 0;
    uint32_t nEnableForceSendStatus = 0;
};

}  // namespace pelx::av
