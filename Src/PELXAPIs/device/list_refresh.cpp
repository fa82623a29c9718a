// The refresh of the device's server list: every 9 to 15 hours the masters are asked again, until one
// answers, so that servers that were added or moved reach a device that never logs in again. Task thread.
#include "core/core_log.h"
#include "core/locks.h"
#include "device/device_identity.h"
#include "device/keep_alive.h"
#include "device/login_state.h"
#include "servers/master_query.h"
#include "servers/master_tcp.h"
#include "servers/server_lists.h"
#include "session/session_table.h"
#include "transport/sockets.h"

using namespace pelx;

namespace {

constexpr uint32_t kQueryPeriodMs = 20'000;
constexpr uint32_t kQueryAliveMs = 86'400'000;

// Guarded by gTaskLock.
qova_task_t gDailyUpdateQueryTaskId = nullptr;
qova_task_t gArmedRefreshTask = nullptr;  ///< The refresh task whose first call has come.

void askMasters(SESSION_INFO& session) {
    const ControlLock lock;
    if (gbFlagUseTcpSocket) {
        for (size_t index = 0; index < kMaxMasters; ++index) {
            TConnection* master = masterConnection(session, index);
            if (master == nullptr) continue;
            sendPELX_Query_Device(master, {}, session.UID, CHARA_PELX_DEVICE);
            LOG_D("@[dailyUpdateSendQuery] TCP to %s : %d", AddressText(session.masters.table[index]).c_str(),
                  session.masters.table[index].hostPort());
        }
        return;
    }
    const ConnectionRef shared = sharedConnection();
    forEachMaster(session, [&](size_t, const MasterAddr& master) {
        sendPELX_Query_Device(shared, master, session.UID, CHARA_PELX_DEVICE);
        LOG_D("@[dailyUpdateSendQuery] UDP to %s : %d", AddressText(master).c_str(), master.hostPort());
    });
}

int32_t dailyUpdateSendQueryTask(qova_task_t task, uint32_t, uint16_t, void* argument, bool lastRun) {
    if (!gbForceUpdateServerList) {
        qova_TaskMng_Delete(task);
        if (gDailyUpdateQueryTaskId == task) gDailyUpdateQueryTaskId = nullptr;
        LOG_D("@[dailyUpdateSendQuery] Task deledted: gbFlagDeviceLogin=%d gbForceUpdateServerList=%d",
              gbFlagDeviceLogin.load(), gbForceUpdateServerList.load());
        return 0;
    }
    askMasters(*static_cast<SESSION_INFO*>(argument));
    if (lastRun && gDailyUpdateQueryTaskId == task) gDailyUpdateQueryTaskId = nullptr;
    return 0;
}

/// The answer brings a new list whose servers want full registers; until then the old ones get them.
void registerAgain() {
    const LockedServers servers(deviceIdentity().uid);
    if (!servers) {
        LOG_D("[%s][resend device register] can't find server list, ignore",
              "updateVPGServerListDailyRoutine");
        return;
    }
    for (VPG_SERVER_INFO& server : servers) {
        server.register_state = DEVICE_REG_SEND_REGISTER;
        LOG_D("[%s][resend device register]: set P2P[%s] register_state[DEVICE_REG_SEND_REGISTER]",
              "updateVPGServerListDailyRoutine", AddressText(server.pAddrv6).c_str());
    }
}

}  // namespace

int32_t updateVPGServerListDailyRoutine(qova_task_t task, uint32_t, uint16_t, void*, bool) {
    LOG_D("@ [updateVPGServerListDailyRoutine] gbupdateVPGServerListDailyRoutineCalledOnce=%d ",
          gArmedRefreshTask == task);
    // A new task is called at once, which is no time to refresh a list just fetched.
    if (std::exchange(gArmedRefreshTask, task) != task) return 0;

    gbForceUpdateServerList = true;
    if (gbFlagUseTcpSocket) {
        if (const int32_t result = PELX_TcpConnectToMasterNB(gDeviceSessionInfo); result != 0) {
            LOG_E("[%s] PELX_TcpConnectToMasterNB failed.", __func__);
            return 0;
        }
    }
    qova_TaskMng_DeleteIfExist(&gDailyUpdateQueryTaskId);
    gDailyUpdateQueryTaskId =
        qova_TaskMng_Create(kQueryPeriodMs, kQueryAliveMs, 0, dailyUpdateSendQueryTask, &gDeviceSessionInfo);
    if (gDailyUpdateQueryTaskId == nullptr) {
        LOG_D("@ [updateVPGServerListDailyRoutine] Create dailyUpdateSendQueryTask failed.");
    }
    registerAgain();
    if (startNotifyRegisterTask()) {
        LOG_D("  [%s] create notify device register task", __func__);
    } else {
        LOG_D("  [%s] notify device register task already in progress", __func__);
    }
    return 0;
}

namespace pelx {

void stopListRefresh() {
    qova_TaskMng_DeleteIfExist(&gDailyUpdateQueryTaskId);
    const Lock lock(gTaskLock);
    gArmedRefreshTask = nullptr;
}

}  // namespace pelx
