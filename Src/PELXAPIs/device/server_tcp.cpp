// The device's TCP connection to a P2P server, for networks that let no UDP through: a round races one
// connection to every server, the first to connect wins, and a round that all lose may be tried again
// minutes later. Outcomes arrive on the receive thread; rounds start on any thread.
#include <iterator>

#include "allocation.h"
#include "core/core_log.h"
#include "core/locks.h"
#include "core/running.h"
#include "device/device_identity.h"
#include "device/keep_alive.h"
#include "device/login_state.h"
#include "servers/server_lists.h"
#include "servers/server_ports.h"
#include "session/send_path.h"
#include "session/session_table.h"
#include "transport/sockets.h"

using namespace pelx;

namespace {

constexpr uint32_t kReconnectAfterMs = 300'000;
constexpr uint32_t kReconnectSpreadMs = 120'000;
constexpr auto kLongestConnectWait = std::chrono::seconds(90);

struct TcpAttempt {
    ConnectionRef connection;  ///< Null once the attempt has ended.
    pelx_ip_addr server;
};

/// One round of attempts. Guarded by the ControlLock, as every field below is.
struct TcpRound {
    TcpAttempt attempts[kMaxServersPerList];
    uint32_t number = 0;  ///< Counts the rounds, so that a waiter sees its own end.
};

Immortal<TcpRound> gRound;
int32_t gnTCPConnectToServerCount = 0;  ///< Attempts of the current round that have not ended.
bool gbReconnectIfAllFailed = false;
bool gSwitchLoginWhenConnected = false;  ///< SwitchToTcpLogin waits for this round.
qova_task_t gReconnectTask = nullptr;
int32_t gbReconnectTaskExecCount = 0;
uint32_t gReconnectCount = 0;

void InitTCPConnServerTask(int32_t nServerCount, bool bReconnectIfAllFailed, uint32_t nReconnectAfterMS) {
    LOG_D("[InitTCPConnServerTask] nServerCount %d bReconnectIfAllFailed %d nReconnectAfterMS %d",
          nServerCount, bReconnectIfAllFailed, nReconnectAfterMS);
    gnTCPConnectToServerCount = nServerCount;
    gbReconnectIfAllFailed = bReconnectIfAllFailed;
    gbReconnectTaskExecCount = 0;
}

/// Ends what a round before left unfinished: its outcomes would otherwise be counted in this one.
void abandonAttempts() {
    for (TcpAttempt& attempt : gRound->attempts) retireConnection(attempt.connection);
    gnTCPConnectToServerCount = 0;
    ++gRound->number;
}

int32_t TCPReconnectServerTaskCB(qova_task_t task, uint32_t, uint16_t, void*, bool lastRun) {
    if (gbReconnectTaskExecCount++ == 0) {
        // A round that started meanwhile counts afresh, and this one may then end unused.
        if (lastRun && gReconnectTask == task) gReconnectTask = nullptr;
        return 0;
    }
    LOG_D("TCPReconnectServerTaskCB %d", ++gReconnectCount);
    qova_TaskMng_Delete(task);
    if (gReconnectTask == task) gReconnectTask = nullptr;
    if (gbFlagUseTcpSocket && coreRunning()) PELX_TCPConnectToServer(gDeviceSessionInfo, false, true);
    return 0;
}

void scheduleReconnect() {
    const auto spread =
        static_cast<int32_t>(static_cast<uint32_t>(qova_platform_rand()) % kReconnectSpreadMs);
    const int32_t offset = qova_platform_GetTickCount() % 2 == 0 ? -spread : spread;
    qova_TaskMng_DeleteIfExist(&gReconnectTask);
    gReconnectTask =
        qova_TaskMng_Create(static_cast<uint32_t>(static_cast<int32_t>(kReconnectAfterMs) + offset),
                            kReconnectAfterMs, 0, TCPReconnectServerTaskCB, nullptr);
    // Said once the task exists, so that whoever reads it knows that the wait has begun.
    if (gReconnectTask != nullptr) {
        LOG_I("Add Reconnect server task!");
    } else {
        LOG_E("[%s] [%s] qova_TaskMng_Create failed", __func__, "scheduleReconnect");
    }
}

/// Under the ControlLock: each attempt comes here exactly once.
void EndOneTCPConnServerTask() {
    --gnTCPConnectToServerCount;
    LOG_I("EndOneTCPConnServerTask %d", gnTCPConnectToServerCount);
    gProgress.notify();
    if (gnTCPConnectToServerCount != 0 || serverLink().connection != nullptr) return;
    // A switch that this round was to complete is tried again by the login task's next run.
    gSwitchLoginWhenConnected = false;
    if (gbReconnectIfAllFailed) scheduleReconnect();
}

/// The attempt of this connection, or null when it ended or belongs to an abandoned round.
TcpAttempt* attemptOf(const TConnection* connection) {
    for (TcpAttempt& attempt : gRound->attempts) {
        if (attempt.connection != nullptr && attempt.connection.get() == connection) return &attempt;
    }
    return nullptr;
}

/// Login moves to TCP once the connection is there. The flag comes last, as a thread that reads it without
/// the ControlLock must find the UDP statistics already cleared. Whether a switch was waiting for it.
bool completeTcpSwitch() {
    if (!std::exchange(gSwitchLoginWhenConnected, false)) return false;
    {
        const Lock lock(gVPGServerListLock);  // from the search to the reset
        resetAllP2PServerUdpRegisterAliveStatistics(_SearchServerListIndex(deviceIdentity().uid));
    }
    LOG_I("[%s] Switch to TCP login success", "SwitchToTcpLogin");
    // Else a switch made once the device has been up for longer than the period would turn at once into a
    // retry, which one answer over UDP undoes.
    restartUdpRetryPeriod();
    gbFlagUseTcpSocket = true;
    return true;
}

/// Whether the link completes a switch.
bool adopt(TcpAttempt& attempt) {
    ServerLink link{.connection = attempt.connection, .server = attempt.server};
    exchangeServerLink(link);
    LOG_D("@[PELX_TCPConnectToServer]connect to relay server OK[%s:%d]!", AddressText(link.server).c_str(),
          link.server.hostPort());
    gDeviceSessionInfo.eTcpConnectedServerStatus = true;
    if (conn::onError(link.connection, PELX_TCPConnectServerError) != 0) {
        LOG_E("[%s] @[PELX_TCPConnectToServerSetupSuccCB]registerErrHandlingCB failed!", __func__);
    }
    return completeTcpSwitch();
}

/// The servers of the device's list, each at the TCP port of its place, from a random start.
size_t tcpTargets(pelx_ip_addr (&targets)[kMaxServersPerList]) {
    const size_t start = randomTcpPortStart();
    size_t count = 0;
    for (const VPG_SERVER_INFO& server : LockedServers(deviceIdentity().uid)) {
        if (count == std::size(targets)) break;
        targets[count] = withTcpPort(server.pAddrv6, start + count);
        ++count;
    }
    return count;
}

/// Under the ControlLock. How many attempts started.
int32_t startRound(size_t count, const pelx_ip_addr (&targets)[kMaxServersPerList]) {
    abandonAttempts();
    int32_t started = 0;
    for (size_t index = 0; index < count; ++index) {
        TcpAttempt& attempt = gRound->attempts[index];
        attempt.server = targets[index];
        LOG_D("[_TcpConnectServer] open socket Addr[%s:%d]", AddressText(attempt.server).c_str(),
              attempt.server.hostPort());
        attempt.connection = openServerConnection(attempt.server, PELX_TCPConnectToServerSetupSuccCB,
                                                  PELX_TCPConnectToServerSetupFailCB, nullptr);
        if (attempt.connection == nullptr) {
            LOG_E("[%s] [%s] TConnection setup failed", __func__, "PELX_TCPConnectToServer");
            continue;
        }
        LOG_D("@[PELX_TCPConnectToServer]connect try to server[%s:%d]!", AddressText(attempt.server).c_str(),
              attempt.server.hostPort());
        ++started;
    }
    return started;
}

/// Whether the round that began as `round` has been won; nothing while it is still open.
std::optional<bool> roundOutcome(uint32_t round) {
    const ControlLock lock;
    if (gDeviceSessionInfo.eTcpConnectedServerStatus) return true;
    if (!coreRunning() || gRound->number != round || gnTCPConnectToServerCount <= 0) return false;
    return std::nullopt;
}

}  // namespace

int32_t PELX_TCPConnectToServer(SESSION_INFO& session, bool bBlockingWait, bool bReconnectIfAllFailed) {
    pelx_ip_addr targets[kMaxServersPerList];
    uint32_t round = 0;
    {
        const ControlLock lock;
        // A round that the stop overtook would leave attempts that nobody ends.
        if (!coreRunning()) return PELX_ER_FAIL;
        session.eTcpConnectedServerStatus = false;
        if (serverLink().connection != nullptr) {
            // One connection serves the whole device, so a round that finds it has nothing to do.
            session.eTcpConnectedServerStatus = true;
            // The login task's run that asked for it goes on to register over TCP itself.
            completeTcpSwitch();
            return PELX_ER_NoERROR;
        }
        if (_SearchServerListIndex(deviceIdentity().uid) < 0) {
            LOG_W("[PELX_TCPConnectToServer]__Search_VPGServerList failed!");
            return PELX_ER_FAIL;
        }
        if (connectionManager() == nullptr) {
            LOG_E("[%s] Connection manager is not created. [%s]", __func__, "PELX_TCPConnectToServer");
            return PELX_ER_FAIL;
        }
        const size_t count = tcpTargets(targets);
        if (count == 0) {
            LOG_W("[PELX_TCPConnectToServer]VPGServerList empty!");
            return PELX_ER_FAIL;
        }
        const int32_t started = startRound(count, targets);
        InitTCPConnServerTask(started, bReconnectIfAllFailed, kReconnectAfterMs);
        round = gRound->number;
        if (started == 0) {
            gSwitchLoginWhenConnected = false;
            if (bReconnectIfAllFailed) scheduleReconnect();
            return PELX_ER_FAIL;
        }
    }
    if (!bBlockingWait) return PELX_ER_NoERROR;

    std::optional<bool> won;
    gProgress.waitUntil(Deadline::after(kLongestConnectWait),
                        [&] { return (won = roundOutcome(round)).has_value(); });
    if (won.value_or(false)) return PELX_ER_NoERROR;
    const ControlLock lock;
    LOG_D("[PELX_TCPConnectToServer] failed bFlagOnConnect[%d] eTcpConnectedServerStatus[%d]",
          static_cast<int>(session.bFlagOnConnect), session.eTcpConnectedServerStatus);
    return PELX_ER_FAIL;
}

void PELX_TCPConnectToServerSetupSuccCB(TConnection* connection, void* /*user data*/) {
    LOG_D("[PELX_TCPConnectToServerSetupSuccCB] Setup connection is successful.");
    // Held from the switch to its register, so that the login task cannot come in between and register
    // twice.
    const Lock tasks(gTaskLock);
    bool adopted = false;
    bool switched = false;
    {
        const ControlLock lock;
        TcpAttempt* attempt = attemptOf(connection);
        if (attempt == nullptr) return;
        if (serverLink().connection != nullptr) {
            LOG_D("[PELX_TCPConnectToServerSetupSuccCB] remove low priority server connection!!!");
            retireConnection(attempt->connection);
        } else {
            switched = adopt(*attempt);
            adopted = true;
            attempt->connection = {};
        }
        EndOneTCPConnServerTask();
    }
    // Whether it completes a switch or replaces a lost link, possibly to another server, the login task's
    // next run is up to 40 s away. The notify task that this may start must not be created under the session
    // lock.
    if (adopted) registerOnNewTcpLink(switched);
}

void PELX_TCPConnectToServerSetupFailCB(TConnection* connection, connErr_t error, void* /*user data*/) {
    const ControlLock lock;
    TcpAttempt* attempt = attemptOf(connection);
    if (attempt == nullptr) return;
    LOG_W("[PELX_TCPConnectToServerSetupFailCB] connect to Server failed!!! errCode[%d]", error);
    retireConnection(attempt->connection);
    EndOneTCPConnServerTask();
}

void PELX_TCPConnectServerError(TConnection* connection, connErr_t error, void* /*user data*/) {
    LOG_D("PELX_TCPConnectServerError %d", error);
    ServerLink lost;
    {
        const ControlLock lock;
        if (serverLink().connection.get() != connection) return;
        lost = exchangeServerLink({});
        // A session that merely keeps it as a spare path would otherwise send on a dead stream later.
        forgetConnection(connection);
        gDeviceSessionInfo.eTcpConnectedServerStatus = false;
        LOG_W("TCP connection to P2P server disconnect. gbFlagUseTcpSocket=%d\n", gbFlagUseTcpSocket.load());
    }
    retireConnection(lost.connection);
    gProgress.notify();
    if (gbFlagUseTcpSocket && coreRunning()) PELX_TCPConnectToServer(gDeviceSessionInfo, false, true);
}

void DeviceCloseServerTCPConnection() {
    ServerLink closed;
    {
        const ControlLock lock;
        if (serverLink().connection == nullptr) return;
        LOG_I("[%s] close TCP login connection", __func__);
        closed = exchangeServerLink({});
        forgetConnection(closed.connection);
        gDeviceSessionInfo.eTcpConnectedServerStatus = false;
    }
    retireConnection(closed.connection);
}

int32_t SwitchToTcpLogin() {
    LOG_I("[%s] Switch to TCP login", __func__);
    {
        const ControlLock lock;
        // The round of an earlier run may still be racing; its winner completes the switch.
        gSwitchLoginWhenConnected = true;
        if (gnTCPConnectToServerCount > 0 && serverLink().connection == nullptr) return PELX_ER_NoERROR;
    }
    return PELX_TCPConnectToServer(gDeviceSessionInfo, false, false);
}

namespace pelx {

void stopServerConnection() {
    {
        const ControlLock lock;
        abandonAttempts();
        gSwitchLoginWhenConnected = false;
        gbReconnectIfAllFailed = false;
    }
    qova_TaskMng_DeleteIfExist(&gReconnectTask);
    DeviceCloseServerTCPConnection();
}

}  // namespace pelx
