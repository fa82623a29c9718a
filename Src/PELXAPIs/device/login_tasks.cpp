#include "device/login_tasks.h"

#include <algorithm>
#include <optional>

#include "core/core_log.h"
#include "core/settings.h"
#include "device/keep_alive.h"
#include "device/login_state.h"
#include "servers/hello.h"
#include "servers/master_resolver.h"
#include "session/session_table.h"
#include "transport/sockets.h"

using namespace pelx;

qova_task_t gThread_Login = nullptr;
qova_task_t gResolveMasterTask = nullptr;
qova_task_t gUpdateVPGTask = nullptr;
qova_task_t gThread_KeepNAT = nullptr;

namespace {

constexpr uint32_t kMsPerSecond = 1000;
constexpr uint32_t kLoginPeriodMs = 40'000;
constexpr uint32_t kKeepNatPeriodMs = 10'000;

constexpr int32_t kShortestRefreshSec = 32'400;
constexpr int32_t kLongestRefreshSec = 54'000;
constexpr int32_t kShortestSetRefreshSec = 60;
constexpr int32_t kLongestSetRefreshSec = 43'200;

constexpr int32_t kResolveSec = 86'400;
constexpr int32_t kShortestResolveSec = 60;

constexpr int32_t kShortestUdpRetrySec = 1;

/// Replaces the task that the handle names. The handle is stored before the new task's first run.
bool start(qova_task_t& handle, uint32_t periodMs, taskInvokeCB callback, void* argument = nullptr) {
    const Lock lock(gTaskLock);
    qova_TaskMng_DeleteIfExist(&handle);
    handle = qova_TaskMng_Create(periodMs, 0, 0, callback, argument);
    return handle != nullptr;
}

void setUdpRetryPeriod() {
    LOG_D("Creating a task for background login");
    int32_t seconds = kLongestUdpRetrySec;
    if (const std::optional<int32_t> value =
            numberFromEnvironment("PELX_DEVICE_RETRY_UDP_LOGIN_INTERVAL_SEC")) {
        LOG_D("get PELX_DEVICE_RETRY_UDP_LOGIN_INTERVAL_SEC env value[%d secs]", *value);
        seconds = std::clamp(*value, kShortestUdpRetrySec, kLongestUdpRetrySec);
        LOG_D("set retry udp login[%d secs]", seconds);
    }
    gDeviceRetryUDPLoginSec = static_cast<uint32_t>(seconds);
}

uint32_t resolvePeriodMs() {
    LOG_D("Creating a task for resolving master domain name once every 12 hours");
    int32_t seconds = kResolveSec;
    if (const std::optional<int32_t> value = numberFromEnvironment("PELX_RESOLVE_MASTER_INTERVAL_SEC")) {
        LOG_D("get PELX_RESOLVE_MASTER_INTERVAL_SEC env value[%d secs]", *value);
        seconds = *value < 0 ? kResolveSec : std::clamp(*value, kShortestResolveSec, kResolveSec);
        LOG_D("set resolve master domain[%d secs]", seconds);
    }
    return static_cast<uint32_t>(seconds) * kMsPerSecond;
}

uint32_t refreshPeriodMs(int32_t drawnSeconds) {
    LOG_D("Creating a task for updating VPG list daily.");
    int32_t seconds = drawnSeconds;
    if (const std::optional<int32_t> value = numberFromEnvironment("PELX_UPDATE_SERVER_INTERVAL_SEC")) {
        LOG_D("get PELX_UPDATE_SERVER_INTERVAL_SEC env value[%d secs]", *value);
        if (*value >= 0) seconds = std::clamp(*value, kShortestSetRefreshSec, kLongestSetRefreshSec);
    }
    LOG_D("set update server list[%d secs]", seconds);
    return static_cast<uint32_t>(seconds) * kMsPerSecond;
}

}  // namespace

int32_t CreateLoginTasks() {
    // Drawn first, so that devices that log in together do not ask the masters together ever after.
    const int32_t refreshSeconds = qova_platform_rand_range(kLongestRefreshSec, kShortestRefreshSec);
    LOG_D("Get random vpg query time %d\n", refreshSeconds);
    if (localAddress().sin_port == 0) _PELX_GetLocalIPAddr(sharedConnection());

    setUdpRetryPeriod();
    if (!startLoginTask()) return PELX_ER_CONNECTION_MANAGER_FAILED;
    if (!start(gResolveMasterTask, resolvePeriodMs(), ResolveMasterDomainNameRoutine, &gDeviceSessionInfo)) {
        LOG_E("Creating resolving master domain name task failed!");
        stopLoginTasks();
        return PELX_ER_CONNECTION_MANAGER_FAILED;
    }
    if (!start(gUpdateVPGTask, refreshPeriodMs(refreshSeconds), updateVPGServerListDailyRoutine)) {
        LOG_E("Creating update VPG server list task failed!");
        stopLoginTasks();
        return PELX_ER_CONNECTION_MANAGER_FAILED;
    }
    if (!start(gThread_KeepNAT, kKeepNatPeriodMs, SendKeepNATCB)) {
        LOG_E("Creating Keep NAT task failed!");
        stopLoginTasks();
        return PELX_ER_CONNECTION_MANAGER_FAILED;
    }
    return PELX_ER_NoERROR;
}

namespace pelx {

bool startLoginTask() {
    if (start(gThread_Login, kLoginPeriodMs, SendDeviceLoginCB)) return true;
    LOG_E("Creating Device Login task failed!");
    return false;
}

void stopLoginTasks() {
    for (qova_task_t* handle : {&gThread_Login, &gUpdateVPGTask, &gResolveMasterTask, &gThread_KeepNAT,
                                &gNotifyDeviceRegisterTask}) {
        qova_TaskMng_DeleteIfExist(handle);
    }
}

}  // namespace pelx
