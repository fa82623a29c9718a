// The search that runs on the task thread while the application asks, now and then, what it has found.
#include <algorithm>
#include <optional>

#include "allocation.h"
#include "core/core_log.h"
#include "core/running.h"
#include "lan/found_devices.h"
#include "lan/lan_requests.h"
#include "transport/sockets.h"

using namespace pelx;

namespace {

/// Counts the background searches that have started, so that a call that looked at one and let the lock go
/// never frees the next. Under gDeviceSearchTaskLock.
uint32_t gSearchGeneration = 0;

constexpr int32_t kDefaultIntervalMs = 50;
constexpr int32_t kShortestIntervalMs = 10;

uint32_t intervalOf(int32_t sendIntervalMs) {
    if (sendIntervalMs == 0) return kDefaultIntervalMs;
    return static_cast<uint32_t>(std::max(sendIntervalMs, kShortestIntervalMs));
}

int32_t SearchDeviceTaskCB(qova_task_t task, uint32_t, uint16_t, void*, bool bLastRun) {
    SearchRequest request;
    {
        const Lock lock(gDeviceSearchTaskLock);
        if (task != gSearchDeviceTask) return 0;
        if (bLastRun) {
            // The list stays for the result call, which then tells that the search is over.
            gSearchDeviceTask = nullptr;
            gbSearchDeviceInfo = false;
            return 0;
        }
        request = findForCycle(gSearchDeviceSendCount++, gSearchDevicePELXPort);
    }
    _PELX_Send_Search(request);
    return 0;
}

/// Prepares the list of a new search under the lock. 0, or the result of the start.
int32_t prepare(uint16_t pelxPort) {
    const Lock lock(gDeviceSearchTaskLock);
    if (searchRuns()) {
        LOG_W("[PELX_Search_Device_Start] Already in searching status");
        return PELX_ER_SEARCH_ALREADY_STARTED;
    }
    if (const int32_t error = PELX_OpenUDP_P2PSocket(); error < 0) return error;

    // What an expired search left is forgotten, and so is its count.
    qova_platform_free(gSearchDeviceInfo);
    gSearchDeviceInfo = makeBlock<st_SearchDeviceInfo>(kFirstListCapacity).release();
    gbSearchDeviceInfo = true;
    ++gSearchGeneration;
    gMaxSearchInfoArrayLen = gSearchDeviceInfo != nullptr ? kFirstListCapacity : 0;
    gLanDeviceNum = 0;
    forgetFoundDevices();
    gSearchDeviceSendCount = 0;
    gSearchDevicePELXPort = pelxPort;
    return gSearchDeviceInfo != nullptr ? PELX_ER_NoERROR : PELX_ER_MEM_INSUFFICIENT;
}

/// Frees the background search, or only the one of that generation if it is still held: the look and the
/// free are one hold of the lock.
void release(std::optional<uint32_t> generation) {
    const Lock tasks(gTaskLock);
    qova_task_t task = nullptr;
    {
        const Lock lock(gDeviceSearchTaskLock);
        if (generation && *generation != gSearchGeneration) return;
        // The count and length are shared with a blocking search, which may run: then there is no list.
        if (gSearchDeviceInfo != nullptr) {
            gMaxSearchInfoArrayLen = 0;
            gLanDeviceNum = 0;
        }
        qova_platform_free(std::exchange(gSearchDeviceInfo, nullptr));
        gSearchDeviceSendCount = 0;
        gSearchDevicePELXPort = 0;
        gbSearchDeviceInfo = false;
        task = std::exchange(gSearchDeviceTask, nullptr);
    }
    qova_TaskMng_Delete(task);
}

int32_t start(int32_t waitMs, int32_t sendIntervalMs, uint16_t pelxPort) {
    const CoreCall call;
    if (!call) return PELX_ER_NOT_INITIALIZED;
    if (waitMs < 0 || sendIntervalMs < 0) return PELX_ER_INVALID_ARG;

    // Held from here, so that neither a stop nor the task's first run comes before the handle is stored.
    const Lock tasks(gTaskLock);
    const int32_t prepared = prepare(pelxPort);
    if (prepared == PELX_ER_SEARCH_ALREADY_STARTED || prepared == PELX_ER_SOCKET_FAILED) return prepared;

    qova_task_t task = nullptr;
    if (prepared == PELX_ER_NoERROR) {
        task = qova_TaskMng_Create(intervalOf(sendIntervalMs), static_cast<uint32_t>(waitMs), 0,
                                   SearchDeviceTaskCB, nullptr);
    }
    if (task == nullptr) {
        release(std::nullopt);
        return PELX_ER_MEM_INSUFFICIENT;
    }
    const Lock lock(gDeviceSearchTaskLock);
    gSearchDeviceTask = task;
    return PELX_ER_NoERROR;
}

}  // namespace

int32_t PELX_Search_Device_Start(int32_t nWaitTimeMs, int32_t nSendIntervalMs) {
    return start(nWaitTimeMs, nSendIntervalMs, 0);
}

int32_t PELX_Search_Device_Start_ByPort(int32_t nWaitTimeMs, int32_t nSendIntervalMs, uint16_t nPELXPort) {
    return start(nWaitTimeMs, nSendIntervalMs, nPELXPort);
}

int32_t PELX_Search_Device_Result(st_SearchDeviceInfo* psSearchDeviceInfo, int32_t nArrayLen,
                                  int32_t nGetAll) {
    LOG_D("[%s] Enter.", __func__);
    uint32_t expired = 0;
    {
        const Lock lock(gDeviceSearchTaskLock);
        if (psSearchDeviceInfo == nullptr || nArrayLen <= 0 || (nGetAll != 0 && nGetAll != 1)) {
            return PELX_ER_INVALID_ARG;
        }
        if (gbSearchDeviceInfo) {
            int32_t copied = 0;
            for (int32_t index = 0; index < gLanDeviceNum && copied < nArrayLen; ++index) {
                st_SearchDeviceInfo& entry = gSearchDeviceInfo[index];
                if (nGetAll == 1 || entry.nNew == 1) {
                    psSearchDeviceInfo[copied] = entry;
                    pelx_convert_to_IPv4_addr(psSearchDeviceInfo[copied].IP);
                    ++copied;
                }
                entry.nNew = 0;
            }
            LOG_D("[%s] leave. nCurrentIndex=%d", __func__, copied);
            return copied;
        }
        expired = gSearchGeneration;
    }
    // A search that started meanwhile is not the one that was over.
    release(expired);
    LOG_W("[%s] return PELX_ER_SERVICE_IS_NOT_STARTED.", __func__);
    return PELX_ER_SERVICE_IS_NOT_STARTED;
}

int32_t PELX_Search_Device_Stop() {
    uint32_t running = 0;
    {
        const Lock lock(gDeviceSearchTaskLock);
        if (!gbSearchDeviceInfo) return PELX_ER_SERVICE_IS_NOT_STARTED;
        running = gSearchGeneration;
    }
    release(running);
    return PELX_ER_NoERROR;
}

void PELX_SearchDevice_Release() {
    release(std::nullopt);
}
