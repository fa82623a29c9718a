// The options of PELX_Set_Connection_Option. Any thread reads them without a lock.
#pragma once

#include <atomic>

#include "pelx/core/connect.h"

namespace pelx {

struct ConnectOptions {
    std::atomic<bool> IsParallel{true};
    std::atomic<bool> IsLowConnectionBandwidth{false};
    std::atomic<bool> IsP2PRequestRoundRobin{false};
    std::atomic<bool> IsNotToCheckLanIpforP2P{false};
    std::atomic<bool> IsServer{false};
};

}  // namespace pelx

PELX_BEGIN_EXPORTS
extern pelx::ConnectOptions gsConnectOption;
PELX_END_EXPORTS
