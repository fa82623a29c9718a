// The tasks that keep a logged-in device registered: the login task with its answer statistics and its moves
// between UDP and TCP, the notify task that re-sends full registers, and the keep-NAT task. All run on the
// task thread.
#include "device/keep_alive.h"

#include <atomic>

#include "core/core_log.h"
#include "core/local_network.h"
#include "core/locks.h"
#include "core/running.h"
#include "core/settings.h"
#include "device/device_identity.h"
#include "device/login_state.h"
#include "device/register.h"
#include "nat/nat_track.h"
#include "servers/hello.h"
#include "servers/server_lists.h"
#include "session/session_table.h"
#include "transport/sockets.h"

using namespace pelx;

namespace {

constexpr uint32_t kSilentRunsUntilUnregistered = 6;
constexpr uint32_t kSilentRunsUntilPortMove = 150;
constexpr double kBadFailureRate = 0.2;
constexpr uint32_t kNotifyPeriodMs = 1000;
constexpr uint32_t kNotifyAliveMs = 6000;
constexpr uint32_t kKeepNatWord = 0xABABAACC;
constexpr size_t kAliveRing = std::size(VPG_SERVER_INFO{}.udp_register_alive_recent_state);

// Only the login task uses these, under gTaskLock; but a move to TCP, wherever it completes, starts the time
// to the next UDP retry afresh.
bool gbIsPortChanged = false;
std::atomic<uint32_t> gLoginElapsedMs{0};
qova_task_t gElapsedOfTask = nullptr;  ///< A new login task counts its time afresh.

bool anySessionInUse() {
    const Lock lock(gSessionLock);
    for (const SESSION_INFO& session : sessions()) {
        if (session.bFlag == kSlotConnecting || session.bFlag == kSlotConnected) return true;
    }
    return false;
}

/// After a long silence the NAT may have dropped our mapping, and a new local port gets a new one.
void moveAwayFromSilence() {
    if (gFixedPort) return;
    if (gbIsPortChanged && gLoginFailedCnt < kSilentRunsUntilPortMove) gbIsPortChanged = false;
    if (gLoginFailedCnt + 1 < kSilentRunsUntilPortMove || gbIsPortChanged || gbFlagUseTcpSocket) return;
    // One hold from the look to the move: a SID taken in between would lose the port its connect sends from.
    const ControlLock lock;
    if (anySessionInUse()) return;
    if (MoveP2PSocketToNewPort() != PELX_ER_NoERROR) return;
    // The next register tells the servers the new port, so that a client on the LAN knocks where we listen.
    moveLocalPort(gP2PLocalUdpPort);
    UpdateLocalPort();
    clearNatRecord(gNatTrack);
    gbIsPortChanged = true;
}

struct UdpRun {
    bool allBad = false;
    bool wellAnswered = false;  ///< The last ten register-alive messages to some server all came back.
};

UdpRun registerOverUdp() {
    const ConnectionRef shared = sharedConnection();
    const LockedServers servers(deviceIdentity().uid);
    UdpRun run{.allBad = static_cast<bool>(servers)};
    if (!servers) return run;
    double bestRate = 1.0;
    VPG_SERVER_INFO* best = &servers[0];
    for (size_t index = 0; index < servers.size(); ++index) {
        VPG_SERVER_INFO& server = servers[index];
        if (server.pAddrv6.port != 0) {
            LOG_D("%s %d gVPGServerList[%d].server_info[%zu].register_state: %d", __func__, __LINE__,
                  servers.index(), index, server.register_state);
            if (server.register_state == DEVICE_REG_SEND_REGISTER_ALIVE) {
                uint32_t timestamp = 0;
                _PELX_SendDeviceRegister(shared, server.pAddrv6, MSG_DEVICE_REGISTER_ALIVE, &timestamp);
                run.wellAnswered |= updateP2PServerUdpRegisterAliveStatistics(server, timestamp);
            } else {
                _PELX_SendDeviceRegister(shared, server.pAddrv6, MSG_DEVICE_REGISTER);
            }
            if (server.udp_register_alive_failed_rate <= bestRate) {
                bestRate = server.udp_register_alive_failed_rate;
                best = &server;
            }
        }
        if (server.udp_register_alive_failed_rate < kBadFailureRate) run.allBad = false;
    }
    if (bestRate >= kBadFailureRate) best->udp_register_alive_lower_failed = true;
    return run;
}

void registerOverTcpOrRetryUdp() {
    if (gbTcpRelayMode != 0 || gLoginElapsedMs < gDeviceRetryUDPLoginSec * 1000ULL) {
        gDeviceRetryUDPLogin = false;
        if (!registerOverTcp(MSG_DEVICE_REGISTER_ALIVE))
            LOG_D("  [%s] gRelayTcpConn == NULL", "SendDeviceLoginCB");
        return;
    }
    // A UDP answer to these registers brings login back to UDP; without one the next run is over TCP again.
    gDeviceRetryUDPLogin = true;
    gLoginElapsedMs = 0;
    for (VPG_SERVER_INFO& server : LockedServers(deviceIdentity().uid))
        server.register_state = DEVICE_REG_SEND_REGISTER;
    if (startNotifyRegisterTask()) {
        LOG_D("  [%s] create notify device register task to retry UDP login", "SendDeviceLoginCB");
    } else {
        LOG_D("  [%s] notify device register task already in progress", "SendDeviceLoginCB");
    }
}

/// One round of the notify task over UDP.
void registerWhereAsked() {
    const ConnectionRef shared = sharedConnection();
    for (const VPG_SERVER_INFO& server : LockedServers(deviceIdentity().uid)) {
        switch (server.register_state) {
            case DEVICE_REG_SEND_REGISTER:
                _PELX_SendHello1(shared, server.pAddrv6, CHARA_PELX_DEVICE);
                _PELX_SendDeviceRegister(shared, server.pAddrv6, MSG_DEVICE_REGISTER);
                break;
            case DEVICE_REG_SEND_REGISTER_ALIVE:
                break;
            default:
                LOG_W("[%s] Unknown register state[%d]", "_NotifyDeviceRegisterTask", server.register_state);
        }
    }
}

}  // namespace

qova_task_t gNotifyDeviceRegisterTask = nullptr;

bool updateP2PServerUdpRegisterAliveStatistics(VPG_SERVER_INFO& server, uint32_t timestamp) {
    int unanswered = 0;
    int answered = 0;
    for (const int8_t slot : server.udp_register_alive_recent_state) {
        unanswered += slot == -1;
        answered += slot == 1;
    }
    // Of the ten sent before this one, which is not yet due an answer.
    server.udp_register_alive_failed_rate = unanswered / static_cast<double>(kAliveRing);
    server.udp_register_alive_lower_failed = false;
    server.udp_register_alive_last_send_timestamp_sec = timestamp;
    ++server.udp_register_alive_count;
    server.udp_register_alive_recent_state[server.udp_register_alive_count % kAliveRing] = -1;
    LOG_V("[%s][udp_alive_statistics] UDP register alive to [%s:%d] sended[%u] failed_rate[%f]", __func__,
          AddressText(server.pAddrv6).c_str(), server.pAddrv6.hostPort(), server.udp_register_alive_count,
          server.udp_register_alive_failed_rate);
    return answered == static_cast<int>(kAliveRing);
}

void resetAllP2PServerUdpRegisterAliveStatistics(int32_t listIndex) {
    int count = 0;
    for (VPG_SERVER_INFO& server : LockedServers(listIndex)) {
        if (server.pAddrv6.port == 0) continue;
        server.udp_register_alive_failed_rate = 0;
        server.udp_register_alive_lower_failed = false;
        server.udp_register_alive_last_send_timestamp_sec = 0;
        server.udp_register_alive_count = 0;
        std::fill(std::begin(server.udp_register_alive_recent_state),
                  std::end(server.udp_register_alive_recent_state), 0);
        ++count;
    }
    LOG_V("[%s][udp_alive_statistics] reset statistics of %d P2P servers", __func__, count);
}

int32_t SendDeviceLoginCB(qova_task_t task, uint32_t periodMs, uint16_t, void*, bool) {
    if (std::exchange(gElapsedOfTask, task) != task) gLoginElapsedMs = 0;
    gLoginElapsedMs += periodMs;
    LOG_D("  [SendDeviceLoginCB] Task started!");
    if (gLoginFailedCnt == kSilentRunsUntilUnregistered) {
        const uint32_t bits = clearLoginBit(PELX_LOGIN_REGISTERED);
        LOG_I("Login keepalive timeout (%X)", bits);
    }
    moveAwayFromSilence();
    ++gLoginFailedCnt;

    // Each step below finds the list again under its lock, since a refresh may move it meanwhile.
    if (_SearchServerListIndex(deviceIdentity().uid) < 0) {
        LOG_E("[%s]   [SendDeviceLoginCB] __Search_VPGServerList error!", __func__);
        return 0;
    }
    if (!gbFlagUseTcpSocket) {
        const UdpRun run = registerOverUdp();
        if (run.wellAnswered) DeviceCloseServerTCPConnection();
        if (deviceAdaptsToNetwork() && run.allBad) {
            LOG_W("  [%s][udp_alive_statistics] all P2P servers are bad UDP relay server, try TCP login",
                  __func__);
            SwitchToTcpLogin();
        }
    }
    // Also when this run has just switched, and so does a switch that completes later (registerOnNewTcpLink).
    if (gbFlagUseTcpSocket) registerOverTcpOrRetryUdp();
    return 0;
}

int32_t _NotifyDeviceRegisterTask(qova_task_t task, uint32_t, uint16_t, void*, bool lastRun) {
    LOG_D("  [_NotifyDeviceRegisterTask] Task started!");
    const bool hasList = _SearchServerListIndex(deviceIdentity().uid) >= 0;
    if (hasList && (!gbFlagUseTcpSocket || gDeviceRetryUDPLogin)) {
        registerWhereAsked();
    } else if (hasList) {
        if (!registerOverTcp(MSG_DEVICE_REGISTER)) {
            LOG_E("[%s] [%s] gRelayTcpConn = NULL, can't send device register!", __func__, __func__);
        }
        lastRun = true;
        qova_TaskMng_Delete(task);
    }
    if (lastRun && gNotifyDeviceRegisterTask == task) gNotifyDeviceRegisterTask = nullptr;
    return 0;
}

int32_t sendKeepNAT(const pelx_ip_addr& server) {
    const ConnectionRef shared = sharedConnection();
    if (shared == nullptr) return -TERROR_EAGAIN;
    // Little-endian like every field of the wire, but with no header and not scrambled.
    const uint32_t word = kKeepNatWord;
    return conn::sendTo(shared, socketAddressOf(server), bytesOf(word));
}

int32_t SendKeepNATCB(qova_task_t, uint32_t, uint16_t, void*, bool) {
    if (gbFlagUseTcpSocket) return 0;
    for (const VPG_SERVER_INFO& server : LockedServers(deviceIdentity().uid)) {
        if (server.pAddrv6.port != 0) sendKeepNAT(server.pAddrv6);
    }
    return 0;
}

namespace pelx {

void registerOnNewTcpLink(bool completesSwitch) {
    const Lock lock(gTaskLock);
    if (!gbFlagUseTcpSocket || !coreRunning()) return;
    // A UDP retry lasts until the next run, and a register over TCP would end it: the notify task would stop
    // registering over UDP and the registers would say that the device has only TCP.
    if (!completesSwitch && gDeviceRetryUDPLogin) return;
    registerOverTcpOrRetryUdp();
}

bool startNotifyRegisterTask() {
    // The test and the creation are one step under the task lock, so that one task runs at most.
    const Lock lock(gTaskLock);
    if (gNotifyDeviceRegisterTask != nullptr) return false;
    gNotifyDeviceRegisterTask =
        qova_TaskMng_Create(kNotifyPeriodMs, kNotifyAliveMs, 0, _NotifyDeviceRegisterTask, nullptr);
    return gNotifyDeviceRegisterTask != nullptr;
}

void stopKeepAlive() {
    qova_TaskMng_DeleteIfExist(&gNotifyDeviceRegisterTask);
    stopListRefresh();
    stopServerConnection();
}

void restartUdpRetryPeriod() {
    gLoginElapsedMs = 0;
}

void resetKeepAlive() {
    gbIsPortChanged = false;
    gLoginElapsedMs = 0;
    gElapsedOfTask = nullptr;
}

}  // namespace pelx
