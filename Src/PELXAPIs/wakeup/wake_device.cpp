// The client's side of wake-up: a request to each server of a sleeping device, by hand or, while automatic
// wake-up is on, by the connect itself. Any thread may call.
#include <algorithm>
#include <cstring>

#include "core/settings.h"
#include "core_internal.h"
#include "qova_log.h"
#include "servers/server_lists.h"
#include "transport/send.h"
#include "wakeup/wakeup.h"
#include "wire/device_messages.h"
#include "wire/identity.h"

namespace {

constexpr pelx::LogSource kLog{MODULE_PELX, "PELXWakeUp"};

using namespace pelx;

int32_t _PELX_Send_WakeUp(TConnection* connection, const char* uid, const pelx_ip_addr& server) {
    _PELX_WakeUp request{};
    std::memcpy(request.szUID, uid, sizeof request.szUID);
    std::memcpy(request.szPattern, kWakeUpPattern, sizeof request.szPattern);
    return sendPacket(connection, server, makeHeader(MSG_WAKEUP_DEVICE, kClientToServer), bytesOf(request));
}

}  // namespace

int32_t PELX_Send_WakeUp_Internal(const char* UID, uint32_t tag) {
    if (tag != kCallerTag) return PELX_ER_FAIL;
    if (UID == nullptr) return PELX_ER_INVALID_ARG;
    char uid[PELX_UID_LENGTH + 1]{};
    const size_t length = strnlen(UID, PELX_UID_LENGTH);
    std::transform(UID, UID + length, uid, upperCase);

    const ConnectionRef shared = sharedConnection();
    const Lock lock(gVPGServerListLock);
    const VPG_SERVER_LIST* list = getP2PSrvList(uid);
    if (list == nullptr) {
        LOG_E("[PELX_WakeUp_WakeDevice] - P2P list is NULL!");
        return PELX_ER_FAIL;
    }
    int32_t result = PELX_ER_FAIL;
    for (const VPG_SERVER_INFO& server : list->servers()) {
        LOG_D("P2P Server - %s : %d", AddressText(server.pAddrv6).c_str(), server.pAddrv6.hostPort());
        result = publicSendResult(_PELX_Send_WakeUp(shared.get(), uid, server.pAddrv6));
    }
    return result;
}

int32_t PELX_WakeUp_WakeDevice(const char* UID) {
    return PELX_Send_WakeUp_Internal(UID, kCallerTag);
}

void PELX_Setup_Auto_WakeUp_Internal(int32_t flag, uint32_t tag) {
    if (tag == kCallerTag) gEnableAutoWakeUp = flag != 0;
}

void PELX_WakeUp_Setup_Auto_WakeUp(int32_t flag) {
    PELX_Setup_Auto_WakeUp_Internal(flag, kCallerTag);
}
