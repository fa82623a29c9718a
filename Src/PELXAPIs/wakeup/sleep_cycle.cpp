// A device's sleep registration: the sleep task takes the login task's place and tells every server that the
// device goes to sleep, the receive thread records which servers confirm, and the end of the registration
// hands the application what its low-power module needs. The calls run on the application's thread, the
// task and the application's callback on the task thread.
#include <algorithm>
#include <cstring>

#include "core/running.h"
#include "core_internal.h"
#include "device/device_identity.h"
#include "device/login_tasks.h"
#include "qova_log.h"
#include "qova_platform.h"
#include "servers/server_lists.h"
#include "transport/send.h"
#include "wakeup/wakeup.h"
#include "wire/device_messages.h"

namespace {

constexpr pelx::LogSource kLog{MODULE_PELX, "PELXWakeUp"};

using namespace pelx;

constexpr uint32_t kSleepPeriodMs = 200;
constexpr int32_t kDefaultSleepTimeoutMs = 6000;
/// The list holds one more, which is never used.
constexpr size_t kMostConfirmations = 31;

/// Guards the confirmations; a leaf to every other lock.
Mutex gWakeUpLock;
SleepServer WakeUpServerLoggedOrderList[kMostConfirmations + 1];
size_t WakeUpServerLoggedOrderListNum = 0;

std::atomic<uint32_t> nWakeUpDataSize{0};
std::atomic<PELX_WakeUp_SleepPacketCB> gfptrReadyForSleepingCB{nullptr};
std::atomic<PELX_WakeUp_SleepPacketExCB> gfptrReadyForSleepingExCB{nullptr};

// Guarded by gTaskLock, like the task that reads them.
PELX_WakeUp_OMWSleepTimeoutCB gfptrOMWSleepTimeoutCB = nullptr;
bool gOMWBedCallBackYet = false;
/// The running registration's; the sleep task's argument points here.
WakeupInfo gSleepInfo{};

void clearConfirmations() {
    const Lock lock(gWakeUpLock);
    WakeUpServerLoggedOrderListNum = 0;
}

size_t confirmationCount() {
    const Lock lock(gWakeUpLock);
    return WakeUpServerLoggedOrderListNum;
}

int32_t _PELX_SendDeviceOMWBed(TConnection* connection, const pelx_ip_addr& server, const WakeupInfo& info) {
    const DeviceIdentity identity = deviceIdentity();
    DEVICE_REGISTER_SLEEP body{.SerialNo = info.wakeup_version == kWakeupVersion ? info.wakeup_randomID : 0};
    std::memcpy(body.UID, identity.uid, sizeof body.UID);
    if (identity.hasKey) std::memcpy(body.Key, identity.key, sizeof body.Key);
    LOG_D("@  [%s] RegisterSleep(0x%04X) msg is Ready! SerialNo[%u]", __func__, MSG_DEVICE_REGISTER_SLEEP,
          body.SerialNo);
    LOG_D("@  [%s] send MSG_DEVICE_REGISTER_SLEEP to %s : %d ", __func__, AddressText(server).c_str(),
          server.hostPort());
    return sendPacket(connection, server, makeHeader(MSG_DEVICE_REGISTER_SLEEP, kDeviceToServer),
                      bytesOf(body));
}

/// One round of sleep messages. How many confirmations end the registration early; none without a list.
std::optional<size_t> sendSleepMessages(const WakeupInfo& info) {
    const DeviceIdentity identity = deviceIdentity();
    if (_SearchServerListIndex(identity.uid) < 0) {
        LOG_E("  [SendDeviceOMWBedCB] __Search_VPGServerList error!");
        return std::nullopt;
    }
    const ServerLink link = serverLink();
    if (gbFlagUseTcpSocket) {
        if (link.connection != nullptr) _PELX_SendDeviceOMWBed(link.connection.get(), link.server, info);
    } else {
        const ConnectionRef shared = sharedConnection();
        for (const VPG_SERVER_INFO& server : LockedServers(identity.uid)) {
            if (server.pAddrv6.port != 0) _PELX_SendDeviceOMWBed(shared.get(), server.pAddrv6, info);
        }
    }
    if (link.connection != nullptr) return 1;
    return LockedServers(identity.uid).size();
}

int32_t SendDeviceOMWBedCB(qova_task_t task, uint32_t /*periodMs*/, uint16_t /*priority*/, void* argument,
                           bool lastRun) {
    WakeupInfo& info = *static_cast<WakeupInfo*>(argument);
    const std::optional<size_t> expected = sendSleepMessages(info);
    if (!lastRun && (!expected || confirmationCount() != *expected)) return 0;
    if (std::exchange(gOMWBedCallBackYet, true)) return 0;
    if (gThread_Login == task) qova_TaskMng_DeleteIfExist(&gThread_Login);
    if (gfptrOMWSleepTimeoutCB != nullptr) gfptrOMWSleepTimeoutCB(&info);
    return 0;
}

void handOver(PELX_WakeUpDataEx* data, uint32_t count, int32_t error) {
    if (const PELX_WakeUp_SleepPacketExCB callback = gfptrReadyForSleepingExCB) {
        callback(data, count, error);
        return;
    }
    const PELX_WakeUp_SleepPacketCB callback = gfptrReadyForSleepingCB;
    if (callback == nullptr) {
        freeWakeUpData(data, count);
        return;
    }
    if (data == nullptr) {
        callback(nullptr, 0, error);
        return;
    }
    // The older record has no place for the register packet.
    auto* older = static_cast<PELX_WakeUpData*>(
        qova_platform_calloc(static_cast<int32_t>(count), sizeof(PELX_WakeUpData)));
    if (older == nullptr) {
        LOG_E("- pData malloc fail!");
        freeWakeUpData(data, count);
        nWakeUpDataSize = 0;
        callback(nullptr, 0, PELX_ER_MEM_INSUFFICIENT);
        return;
    }
    for (uint32_t index = 0; index < count; ++index) {
        const PELX_WakeUpDataEx& record = data[index];
        older[index] = {.ulLoginAddr = record.ulAliveAddr,
                        .usLoginPort = record.usAlivePort,
                        .nLoginPacketLength = record.nAlivePacketLength,
                        .pszLoginPacket = record.pszAlivePacket,
                        .nLoginInterval = record.nAliveInterval,
                        .nWakeupPatternLength = record.nWakeupPatternLength,
                        .pszWakeupPattern = record.pszWakeupPattern};
        qova_platform_free(record.pszLoginPacket);
    }
    qova_platform_free(data);
    callback(older, count, error);
}

void PELX_WakeUp_OMWBedThreadTimeout(WakeupInfo* info) {
    nWakeUpDataSize = 0;
    SleepServer servers[kMostConfirmations];
    const size_t count = confirmedServers(servers, std::size(servers));
    if (count == 0) {
        handOver(nullptr, 0, PELX_ER_TIMEOUT);
        return;
    }
    PELX_WakeUpDataEx* data = makeWakeUpData(*info, servers, count);
    if (data == nullptr) {
        handOver(nullptr, 0, PELX_ER_MEM_INSUFFICIENT);
        return;
    }
    nWakeUpDataSize = static_cast<uint32_t>(count);
    handOver(data, static_cast<uint32_t>(count), PELX_ER_NoERROR);
}

int32_t PELX_WakeUp_Get_SleepPacketEx_Internal(PELX_WakeUp_SleepPacketCB callback,
                                               PELX_WakeUp_SleepPacketExCB callbackEx, int32_t nTimeoutMs) {
    // Under the task lock, so that no run of an earlier registration's task sees it half made.
    const Lock lock(gTaskLock);
    gSleepInfo = {.wakeup_version = kWakeupVersion, .wakeup_randomID = PELX_Get_RandomID32(kCallerTag)};
    clearConfirmations();
    PELX_Register_LoginR_SleepCallback(PELX_LoginR_Sleep_CallBack, kCallerTag);
    gfptrReadyForSleepingCB = callback;
    gfptrReadyForSleepingExCB = callbackEx;
    return PELX_Replace_LoginThread_With_OMWBedThread(PELX_WakeUp_OMWBedThreadTimeout, &gSleepInfo,
                                                      nTimeoutMs == 0 ? kDefaultSleepTimeoutMs : nTimeoutMs);
}

}  // namespace

namespace pelx {

size_t confirmedServers(SleepServer* out, size_t capacity) {
    const Lock lock(gWakeUpLock);
    const size_t count = std::min(capacity, WakeUpServerLoggedOrderListNum);
    std::copy_n(WakeUpServerLoggedOrderList, count, out);
    return count;
}

}  // namespace pelx

void PELX_LoginR_Sleep_CallBack(uint32_t ip, uint16_t port) {
    const Lock lock(gWakeUpLock);
    if (WakeUpServerLoggedOrderListNum >= kMostConfirmations) {
        LOG_W("[PELX_LoginR_Sleep_CallBack] - Server list number exceed maximum!");
        return;
    }
    const SleepServer* begin = WakeUpServerLoggedOrderList;
    const bool known =
        std::any_of(begin, begin + WakeUpServerLoggedOrderListNum,
                    [&](const SleepServer& server) { return server.addr == ip && server.port == port; });
    if (!known) WakeUpServerLoggedOrderList[WakeUpServerLoggedOrderListNum++] = {ip, port};
}

int32_t PELX_Replace_LoginThread_With_OMWBedThread(PELX_WakeUp_OMWSleepTimeoutCB callback, WakeupInfo* info,
                                                   int32_t timeoutMs) {
    const Lock lock(gTaskLock);
    // From now on the device sends no more registers.
    qova_TaskMng_DeleteIfExist(&gThread_Login);
    gfptrOMWSleepTimeoutCB = callback;
    gOMWBedCallBackYet = false;
    gThread_Login =
        qova_TaskMng_Create(kSleepPeriodMs, static_cast<uint32_t>(timeoutMs), 0, SendDeviceOMWBedCB, info);
    if (gThread_Login != nullptr) return PELX_ER_NoERROR;
    LOG_E("Creating Device Login (OMWBed) task failed!");
    return PELX_ER_TASK_CREATE_FAILED;
}

void PELX_Register_LoginR_SleepCallback(PELX_LoginRSleepCallBack callback, uint32_t tag) {
    if (tag != kCallerTag || callback == nullptr) return;
    PELX_LoginRSleepCallBack none = nullptr;
    gfptrLoginRSleep.compare_exchange_strong(none, callback);
}

void PELX_UnRegister_LoginR_SleepCallback(uint32_t tag) {
    if (tag == kCallerTag) gfptrLoginRSleep = nullptr;
}

void PELX_WakeUp_Init() {
    LOG_D("[PELX_WakeUp_Init] ");
    clearConfirmations();
    nWakeUpDataSize = 0;
}

int32_t PELX_WakeUp_Get_SleepPacketEx(PELX_WakeUp_SleepPacketExCB callback, int32_t nTimeoutMs) {
    LOG_D("[%s] is call!", __func__);
    if (callback == nullptr || nTimeoutMs < 0) return PELX_ER_INVALID_ARG;
    return PELX_WakeUp_Get_SleepPacketEx_Internal(nullptr, callback, nTimeoutMs);
}

int32_t PELX_WakeUp_Get_SleepPacket2(PELX_WakeUp_SleepPacketCB callback, int32_t nTimeoutMs) {
    LOG_D("[%s] is call!", __func__);
    if (callback == nullptr || nTimeoutMs < 0) return PELX_ER_INVALID_ARG;
    return PELX_WakeUp_Get_SleepPacketEx_Internal(callback, nullptr, nTimeoutMs);
}

int32_t PELX_WakeUp_Get_SleepPacket(PELX_WakeUp_SleepPacketCB callback, int32_t nTimeoutMs) {
    LOG_D("[PELX_WakeUp_Get_SleepPacket] is call!");
    if (callback == nullptr || nTimeoutMs < 0) return PELX_ER_INVALID_ARG;
    return PELX_WakeUp_Get_SleepPacketEx_Internal(callback, nullptr, nTimeoutMs);
}

int32_t PELX_WakeUp_ResponsedServerNum() {
    return static_cast<int32_t>(confirmationCount());
}

void PELX_WakeUp_DeInit(PELX_WakeUpData* data) {
    if (data != nullptr) {
        for (uint32_t index = 0; index < nWakeUpDataSize; ++index) {
            qova_platform_free(data[index].pszLoginPacket);
            qova_platform_free(data[index].pszWakeupPattern);
        }
        qova_platform_free(data);
    }
    // What is freed once is not freed again by a second call.
    nWakeUpDataSize = 0;
    PELX_UnRegister_LoginR_SleepCallback(kCallerTag);
}

void PELX_WakeUp_DeInitEx(PELX_WakeUpDataEx* data) {
    freeWakeUpData(data, nWakeUpDataSize);
    nWakeUpDataSize = 0;
    PELX_UnRegister_LoginR_SleepCallback(kCallerTag);
}
