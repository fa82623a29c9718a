// Knocks the targets of port prediction, on "pelx_taskmgr" under gTaskLock, and ends a run on
// "pelx_conn_hdlr". The core's start and stop set up and take apart the interface on the application's
// thread.
#include "handshake/try_port_task.h"

#include "core/core_log.h"
#include "core/running.h"
#include "handshake/knock_senders.h"
#include "nat/nat_track.h"
#include "transport/receive.h"
#include "transport/sockets.h"

using namespace pelx;

namespace {

constexpr uint32_t kTryPortPeriodMs = 5;
constexpr uint32_t kTryPortLifetimeMs = 60'000;

/// Our own public address is no peer's: a knock there would come back to us.
bool isOwnPublicAddress(const TryPortInfo& target, const sockaddr_in& ownWan) {
    return target.remote_sockaddr.sin_addr.s_addr == ownWan.sin_addr.s_addr ||
           target.remote_port == ownWan.sin_port;
}

void knock(const TryPortInfo& target) {
    pelx_ip_addr to;
    if (pelx_netaddr_put_content(target.remote_ip, target.remote_port, &to) != 0) return;
    const Knocker knocker{
        .uid = target.UID, .id = target.random_id, .isDevice = target.is_device, .port = target.PELX_port};
    _PELX_Send_Knock_WithRandomID(target.conn, to, knocker);
}

/// 0, or the failure that ends the task.
int32_t knockNextBatch(ITryPort* tryPort) {
    TryPortInfo* batch = nullptr;
    const int32_t result = PELX_TryPortGetNextTryInfoList(tryPort, &batch);
    if (result != TRY_PORT_OK) return result;
    const sockaddr_in ownWan = currentWan(gNatTrack);
    for (const TryPortInfo* target = batch; target != nullptr; target = target->next) {
        if (!isOwnPublicAddress(*target, ownWan)) knock(*target);
    }
    if (batch != nullptr) PELX_TryPortReleaseTryInfoList(batch);
    return TRY_PORT_OK;
}

}  // namespace

std::atomic<ITryPort*> gTryPortInterface{nullptr};
qova_task_t gTryPortTask = nullptr;
std::atomic<bool> isTryPortTaskStarted{false};

int32_t _PELX_callback_Try_Port(qova_task_t task, uint32_t, uint16_t, void*, bool lastRun) {
    LOG_V("%s do try port task !", __func__);
    int32_t result = TRY_PORT_OK;
    if (coreRunning()) result = knockNextBatch(gTryPortInterface);
    if (!lastRun && result == TRY_PORT_OK) return 0;

    if (conn::post(connectionManager(), EndTryPort) != 0) {
        LOG_E("[%s] fail to post", __func__);
        EndTryPort(nullptr);
    }
    if (gTryPortTask == task) {
        qova_TaskMng_DeleteIfExist(&gTryPortTask);
        LOG_D("Delete gTryPortTask");
    }
    return 0;
}

void EndTryPort(void*) {
    ITryPort* tryPort = gTryPortInterface;
    PELX_TryPortCleanAllNode(tryPort);
    PELX_TryPortReleaseUselessConnections(tryPort);
    isTryPortTaskStarted = false;
}

void _Try_Port_Recv_Message_Callback(ITryPort*, TConnection* connection, const char* fromIP,
                                     uint16_t fromPort, char* message, int32_t size, void*) {
    P2PConnectionRecvCallback(connection, fromIP, fromPort, message, size, nullptr);
}

bool pelx::startTryPort(TConnectionManager* manager) {
    ITryPort* tryPort = nullptr;
    if (PELX_TryPortInitialize(manager, _Try_Port_Recv_Message_Callback) != TRY_PORT_OK ||
        PELX_TryPortGetInterface(&tryPort) != TRY_PORT_OK) {
        return false;
    }
    gTryPortInterface = tryPort;
    // A stop deletes the task before its end could be posted.
    isTryPortTaskStarted = false;
    return true;
}

bool pelx::startTryPortTask() {
    if (isTryPortTaskStarted) return true;
    LOG_I("Create try port task");
    gTryPortTask =
        qova_TaskMng_Create(kTryPortPeriodMs, kTryPortLifetimeMs, 0, _PELX_callback_Try_Port, nullptr);
    if (gTryPortTask == nullptr) {
        LOG_E("[%s] Creating Try port task failed!", __func__);
        return false;
    }
    isTryPortTaskStarted = true;
    return true;
}

void pelx::stopTryPortTask() {
    qova_TaskMng_DeleteIfExist(&gTryPortTask);
}

void pelx::stopTryPort() {
    ITryPort* tryPort = gTryPortInterface.exchange(nullptr);
    if (tryPort == nullptr) return;
    PELX_TryPortCleanAllNode(tryPort);
    PELX_TryPortReleaseAllConnection(tryPort);
    PELX_TryPortDeInitialize();
}
