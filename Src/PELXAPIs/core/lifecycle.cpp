// Starts and stops the core, on the application's thread. A module with state of its own has a line in each
// of the lists below.
#include "connect/setup.h"
#include "core/core_log.h"
#include "core/local_network.h"
#include "core/running.h"
#include "core/settings.h"
#include "device/keep_alive.h"
#include "device/login_state.h"
#include "device/login_tasks.h"
#include "handshake/try_port_task.h"
#include "lan/found_devices.h"
#include "lan/lan_settings.h"
#include "nat/nat_track.h"
#include "pelx/schl.h"
#include "servers/device_cache.h"
#include "servers/hello.h"
#include "servers/master_resolver.h"
#include "servers/server_lists.h"
#include "session/accepted_ports.h"
#include "session/channel_callbacks.h"
#include "session/half_open.h"
#include "session/read_queue.h"
#include "session/recent_ids.h"
#include "session/session_alive.h"
#include "transport/sockets.h"

using namespace pelx;

namespace {

constexpr uint32_t kAlivePeriodMs = 1000;

/// Held while the core starts, so that the tables' size cannot change under it.
Mutex gStartLock;

bool gHoldsTaskManager = false;
qova_task_t gSessionAliveTask = nullptr;

bool CreatingPeriodicalTasks() {
    LOG_D("Add Session alive task!");
    gSessionAliveTask = qova_TaskMng_Create(kAlivePeriodMs, 0, 0, _PELX_thread_Session_Alive, nullptr);
    if (gSessionAliveTask != nullptr) return true;
    LOG_E("[PELX_Initialize] Error %d: _PELX_thread_Session_Alive thread create failed!",
          PELX_ER_TASK_CREATE_FAILED);
    LOG_ERROR_CODE(PELX_ER_TASK_CREATE_FAILED);
    return false;
}

bool startTasks() {
    gHoldsTaskManager = qova_TaskMng_Init() == 0;
    return CreatingPeriodicalTasks();
}

void stopTasks() {
    stopLoginTasks();
    PELX_SearchDevice_Release();
    qova_TaskMng_DeleteIfExist(&gSessionAliveTask);
    stopKeepAlive();
    stopTryPortTask();
    if (std::exchange(gHoldsTaskManager, false)) qova_TaskMng_DeInit();
}

/// Runs before the core's threads exist.
void prepareState(uint16_t udpPort) {
    qova_platform_srand();
    startSettings(udpPort);
    UpdateLocalNetworkInfo();
    initNatTrack(gNatTrack);
    gDeviceEnableLanSearchFind = true;
}

bool startServices() {
    return startTransport() == PELX_ER_NoERROR && startTasks() && PELX_sCHL_initialize() >= 0 &&
           startTryPort(connectionManager());
}

/// Every wait inside the core ends once the core no longer runs, and only needs waking.
void sendCallersAway() {
    gProgress.notify();
    for (int32_t sid = 0; sid < gSessionNum; ++sid) wakeReaders(sid);
    PELX_sCHL_deinitialize();
    waitForOpenCalls();
}

/// Runs once both threads have been joined, so nothing can fill again what it has emptied.
void freeState() {
    destroyHalfOpenTable();
    destroySessionTable();
    CleanClientRandomID();
    resetAcceptedPorts();
    resetConnects();
    resetLoginState();
    resetKeepAlive();
    resetServerLists();
    resetDeviceCache();
    resetLocalAddress();
    resetLocalNetwork();
    deinitNatTrack(gNatTrack);
}

/// Also undoes a start that failed half-way, so each step must do nothing where nothing was started.
void takeApart() {
    stopTasks();
    stopMasterResolver();
    for (SESSION_INFO& session : sessions()) notifyChannelsClosed(session, PELX_DEINITIALIZED);
    releaseAllSessions();
    DeviceCloseServerTCPConnection();
    stopTryPort();
    stopTransport();
    freeState();
}

int32_t build(uint16_t udpPort) {
    if (!createSessionTable() || !createHalfOpenTable()) {
        LOG_FAILED_CALL(-TERROR_ENORESOURCE);
        return PELX_ER_MEM_INSUFFICIENT;
    }
    prepareState(udpPort);
    return startServices() ? PELX_ER_NoERROR : PELX_ER_CONNECTION_MANAGER_FAILED;
}

}  // namespace

int32_t PELX_Initialize2(uint16_t UDPPort) {
    LOG_I("PELX_Initialize2 VERSION[%s] disable Orvila", PELX_Get_Version_String());
    LOG_I("PELX_Initialize2, PELX Record[0][0]");
    const Lock lock(gStartLock);
    if (gbFlagInitialized != CORE_STOPPED) {
        LOG_E("[PELX_Initialize] Error: reInitialized!");
        LOG_FAILED_CALL(-TERROR_EINVAL);
        return PELX_ER_ALREADY_INITIALIZED;
    }

    if (const int32_t result = build(UDPPort); result != PELX_ER_NoERROR) {
        takeApart();
        return result;
    }
    LOG_D("[PELX_Initialize2] OK!");
    gbFlagInitialized = CORE_RUNNING;
    return PELX_ER_NoERROR;
}

int32_t PELX_Initialize(uint16_t, const char*, const char*, const char*, const char*) {
    return PELX_Initialize2(0);
}

int32_t PELX_DeInitialize() {
    LOG_D("@@@@@ PELX_DeInitialize called");
    CoreState state = CORE_RUNNING;
    if (!gbFlagInitialized.compare_exchange_strong(state, CORE_STOPPING)) {
        LOG_E("@ErrCode %d - Line (%d)", PELX_ER_NOT_INITIALIZED, __LINE__);
        return PELX_ER_NOT_INITIALIZED;
    }

    sendCallersAway();
    takeApart();
    resetSettings();

    LOG_I("PELX deinitialized");
    QOVA_LOG_Deinit(MODULE_PELX);
    gbFlagInitialized = CORE_STOPPED;
    return PELX_ER_NoERROR;
}

int32_t PELX_Set_Max_Session_Number(int32_t count) {
    if (count < 1) return PELX_ER_INVALID_ARG;
    const Lock lock(gStartLock);
    if (gbFlagInitialized != CORE_STOPPED) return PELX_ER_ALREADY_INITIALIZED;
    gSessionNum = count;
    gPreSessionNum = std::min(count, INT32_MAX - kSpareHalfOpenRecords) + kSpareHalfOpenRecords;
    return PELX_ER_NoERROR;
}
