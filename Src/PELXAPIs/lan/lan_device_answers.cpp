// What a device sends back to a search, and the task that repeats a precheck's acceptance.
#include "core/core_log.h"
#include "core/settings.h"
#include "device/device_identity.h"
#include "lan/lan_device.h"
#include "lan/lan_settings.h"
#include "session/half_open.h"
#include "transport/send.h"

using namespace pelx;

namespace {

constexpr TaskPlan kAcceptanceRepeats{SESSION_TASK_LAN_SEARCH, 100, 30'000};

template <class Body>
void fillDevice(Body& body) {
    const DeviceIdentity me = deviceIdentity();
    fillField(body.UID, textOf(me.uid));
    fillField(body.DeviceName, textOf(deviceName().text));
}

TaskVerdict LanSearchPrecheckRTaskCB(PRE_SESSION_INFO& record, Tick tick) {
    if (record.eLANSearchState == LAN_SEARCH_CONNECT_SUCCESS) return TaskVerdict::kDone;
    if (!tick.last) {
        _PELX_Send_Search_R(record.remoteLAN, &record.sClientRandomID, kLanAccepted);
        return TaskVerdict::kGoOn;
    }
    record.eLANSearchState = LAN_SEARCH_TIMEOUT;
    if (record.bFlag == kSlotConnecting && record.isDevice() && record.sessionType == kHalfOpenRecord) {
        _ReleasePreSession(record);
    }
    return TaskVerdict::kDone;
}

}  // namespace

void _PELX_Send_Search_R(const pelx_ip_addr& to, const ClientRandomID* psRandomID, LanResult nResult) {
    LAN_SEARCH3B_R body{.PELXVersion = kCoreVersion, .Result = nResult};
    fillDevice(body);
    if (psRandomID != nullptr) {
        body.ClientRandomID = psRandomID->nRandomID;
        body.PartialMACAddr = psRandomID->nPartialMACAddr;
        LOG_D("@  _PELX_Send_Search_R Result[%u] RandomID[%u] %s : %d", nResult, body.ClientRandomID,
              AddressText(to).c_str(), to.hostPort());
    }
    sendShared(to, makeHeader(MSG_LAN_SEARCH_R, kDeviceToClient), bytesOf(body));
}

void _PELX_Send_Search_R_old(const pelx_ip_addr& to) {
    LAN_SEARCH2A_R body{.ClientAddr = socketAddressOf(to)};
    fillDevice(body);
    sendShared(to, makeHeader(MSG_LAN_SEARCH_R, kDeviceToClient), bytesOf(body));
}

int32_t AddLanSearchPrecheckRTask(PRE_SESSION_INFO& record) {
    LOG_D("Add LanSearchPrecheckR Task!");
    return startSessionTask<LanSearchPrecheckRTaskCB>(record, kAcceptanceRepeats) ? PELX_ER_NoERROR : -1;
}
