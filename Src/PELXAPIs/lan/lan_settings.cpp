#include "lan/lan_settings.h"

#include <cstring>
#include <string_view>

#include "bytes.h"
#include "core/core_log.h"
#include "lan/lan_requests.h"
#include "qova_platform.h"
#include "sync.h"
#include "transport/sockets.h"

using namespace pelx;

char gDeviceName[kDeviceNameLength + 1] = "";
std::atomic<bool> gDeviceEnableLanSearchFind{true};

namespace {

constexpr uint32_t kHighestPort = 65535;

Mutex gDeviceNameLock;
std::atomic<uint32_t> gAnswerSlot{0};

}  // namespace

DeviceName pelx::deviceName() {
    const Lock lock(gDeviceNameLock);
    DeviceName name;
    copyText(name.text, textOf(gDeviceName));
    return name;
}

uint32_t pelx::answerSlot() {
    uint32_t slot = gAnswerSlot;
    if (slot != 0) return slot;
    const auto drawn = static_cast<uint32_t>(qova_platform_rand()) % kAnswerSlots + 1;
    // Two first requests at once keep the same slot.
    return gAnswerSlot.compare_exchange_strong(slot, drawn) ? drawn : slot;
}

void PELX_Set_Device_Name(const char* cszDeviceName) {
    if (cszDeviceName == nullptr) return;
    const Lock lock(gDeviceNameLock);
    copyText(gDeviceName, {cszDeviceName, strnlen(cszDeviceName, kDeviceNameLength)});
    LOG_D("[PELX_Set_Device_Name] strlen = [%d], gDeviceName = [%s]", static_cast<int>(strlen(gDeviceName)),
          gDeviceName);
}

void PELX_Set_Device_Lan_Detectable(uint8_t is_detectable) {
    gDeviceEnableLanSearchFind = is_detectable != 0;
    if (is_detectable != 0) {
        LOG_D("[%s] Device enable LAN find", __func__);
    } else {
        LOG_D("[%s] Device disable LAN find", __func__);
    }
}

int32_t PELX_Set_LanSearchPort(uint32_t nPort) {
    if (nPort > kHighestPort) return PELX_ER_INVALID_ARG;
    gSearchPort = static_cast<uint16_t>(nPort);
    LOG_D("[PELX_Set_LanSearchPort] New Lan search port = %d", static_cast<int>(nPort));
    return PELX_ER_NoERROR;
}
