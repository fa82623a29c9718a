#include "connect/connect_option.h"

#include "core/core_log.h"

pelx::ConnectOptions gsConnectOption;

namespace {

bool take(std::atomic<bool>& option, int8_t value) {
    if (value != 0 && value != 1) return false;
    option = value == 1;
    return true;
}

}  // namespace

int32_t PELX_Set_Connection_Option(const st_ConnectOption* option) {
    if (option == nullptr) return PELX_ER_INVALID_ARG;
    LOG_D("PELX_Set_Connection_Option IsParallel %d IsLowConnectionBandwidth %d", option->IsParallel,
          option->IsLowConnectionBandwidth);
    const bool valid = take(gsConnectOption.IsParallel, option->IsParallel) &&
                       take(gsConnectOption.IsLowConnectionBandwidth, option->IsLowConnectionBandwidth) &&
                       take(gsConnectOption.IsP2PRequestRoundRobin, option->IsP2PRequestRoundRobin) &&
                       take(gsConnectOption.IsNotToCheckLanIpforP2P, option->IsNotToCheckLanIpforP2P) &&
                       take(gsConnectOption.IsServer, option->IsServer);
    return valid ? PELX_ER_NoERROR : PELX_ER_INVALID_ARG;
}
