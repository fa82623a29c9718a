// The online check: one borrowed session slot holds the device's UID and the server entries, which the worker
// drives and the receive thread answers into. The entries are read and written under the ControlLock.
#include "connect/online_check.h"

#include <algorithm>
#include <atomic>

#include "connect/server_answers.h"
#include "core/core_log.h"
#include "core/locks.h"
#include "core/running.h"
#include "core/stamps.h"
#include "servers/hello.h"
#include "servers/master_query.h"
#include "servers/master_resolver.h"
#include "servers/master_tcp.h"
#include "servers/server_lists.h"
#include "servers/server_ports.h"
#include "session/session_table.h"
#include "thread.h"
#include "transport/send.h"
#include "transport/sockets.h"
#include "wire/identity.h"

using namespace pelx;

namespace {

constexpr int64_t kPollMs = 100;
constexpr uint32_t kFreshListMs = 3'600'000;
/// Servers below this protocol version cannot answer a status request.
constexpr uint8_t kLeastCheckVersion = 25;

/// Lives on the caller's stack: the caller joins the worker before it returns.
struct CheckArgs {
    int32_t sid = -1;
    std::atomic<bool> stop{false};
    std::atomic<bool> inprocess{true};
    std::atomic<int32_t> err{0};
};

SESSION_INFO& slotOf(const CheckArgs& args) {
    return gSessionInfo[args.sid];
}

bool isDone(TCPConnectState state) {
    return state == TCP_CONN_TO_SERVER_TIMEOUT || state == TCP_SERVER_NOT_SUPPORT ||
           state == TCP_CHECK_DEVICE_STATUS_R;
}

bool isDriven(const SERVER_INFO& entry) {
    return entry.pConn != nullptr && entry.nErrcode != PELX_ER_CAN_NOT_FIND_DEVICE &&
           !isDone(entry.eTCPConnectState);
}

/// What the entry's server told in its answer to the hello, which is kept for every server at its host. By
/// its address, since the list that the entry was made from may have changed since.
uint8_t serverVersion(const SERVER_INFO& entry) {
    VPG_SERVER_INFO listed{};
    return _get_p2p_server_info(entry.TcpAddr, &listed) ? listed.pProtocolVer : 0;
}

/// Whether the worker need not wait for its next round: a step is due for some entry, or the last answer
/// has come and nothing is left to drive.
bool roundIsDue(const SESSION_INFO& session) {
    bool anyDriven = false;
    for (size_t index = 0; index < std::size(session.tServerInfo); ++index) {
        const SERVER_INFO& entry = session.tServerInfo[index];
        if (!isDriven(entry)) continue;
        anyDriven = true;
        const TCPConnectState state = entry.eTCPConnectState;
        if (state == TCP_CONN_TO_SERVER_OK || state == TCP_SEND_HELLO_R) return true;
        if (state == TCP_SEND_HELLO && serverVersion(entry) != 0) return true;
    }
    return !anyDriven;
}

/// One round over the entries. Whether any is still in process.
bool driveEntries(SESSION_INFO& session) {
    const ControlLock lock;
    bool inProcess = false;
    for (size_t index = 0; index < std::size(session.tServerInfo); ++index) {
        SERVER_INFO& entry = session.tServerInfo[index];
        if (!isDriven(entry)) continue;
        inProcess = true;
        switch (entry.eTCPConnectState) {
            case TCP_CONN_TO_SERVER_OK:
                _PELX_SendHello1(entry.pConn.get(), entry.TcpAddr, CHARA_PELX_CLIENT);
                entry.eTCPConnectState = TCP_SEND_HELLO;
                break;
            case TCP_SEND_HELLO:
                if (serverVersion(entry) != 0) entry.eTCPConnectState = TCP_SEND_HELLO_R;
                break;
            case TCP_SEND_HELLO_R:
                if (serverVersion(entry) < kLeastCheckVersion) {
                    entry.eTCPConnectState = TCP_SERVER_NOT_SUPPORT;
                } else {
                    entry.eTCPConnectState = TCP_CHECK_DEVICE_STATUS;
                    _PELX_SendCheckDeviceStatus(entry.pConn.get(), session.UID,
                                                session.connect_input.auth_key);
                }
                break;
            default:
                break;
        }
    }
    return inProcess;
}

/// Until every entry is done or the call gives up. A round is due every 100 ms, or as soon as an answer or a
/// connection lets an entry move on or leaves none to wait for.
void TCPCheckStatusToAllServers(SESSION_INFO& session, const CheckArgs& args) {
    while (!args.stop && driveEntries(session)) {
        gProgress.waitUntil(Deadline::afterMs(kPollMs), [&] {
            if (args.stop) return true;
            const ControlLock lock;
            return roundIsDue(session);
        });
    }
}

/// The list's index, or the code of the failed query.
int32_t findServerList(SESSION_INFO& session) {
    {
        const ControlLock control;
        const Lock lock(gVPGServerListLock);
        const int32_t cached = _SearchServerListIndex(session.UID);
        if (cached >= 0 && TimeWithinMs(gVPGServerList[cached].LastUpdatedTime, kFreshListMs)) {
            LOG_V("[%s] SID[%d] Use cached server list", __func__, session.nSIDMapped);
            return rememberServerList(session);
        }
    }
    int32_t found = QueryP2PServerList(session, false);
    if (found == PELX_ER_MASTER_NOT_RESPONDING) {
        LOG_W("[%s] QueryP2PServerList: UDP fail, try TCP", __func__);
        if (PELX_TcpConnectToMaster(session) == PELX_ER_NoERROR) {
            found = QueryP2PServerList(session, true);
            CloseAllTcpMasterConnections(session);
        }
    }
    if (found < 0) {
        LOG_E("[%s] QueryP2PServerList: TCP fail", "thread_check_device");
        return found;
    }
    const ControlLock control;
    rememberServerList(session);
    return found;
}

int32_t checkAtServers(SESSION_INFO& session, const CheckArgs& args) {
    if (const int32_t resolved = ResolveMasterDomain(session); resolved < 0) {
        LOG_E("[%s] ResolveMasterDomain fail", "thread_check_device");
        return resolved;
    }
    const int32_t listIndex = findServerList(session);
    if (listIndex < 0) return listIndex;
    if (args.stop) return PELX_ER_NoERROR;
    if (TCPConnectToAllServers(session, listIndex) < 0) {
        LOG_E("[%s] TCPConnectToAllServers fail", "thread_check_device");
        CloseAllTcpServerConnections(session);
        return PELX_ER_SOCKET_FAILED;
    }
    TCPCheckStatusToAllServers(session, args);
    return PELX_ER_NoERROR;
}

void* thread_check_device(void* argument) {
    qova_platform_set_thread_name("pelx_check_device");
    CheckArgs& args = *static_cast<CheckArgs*>(argument);
    SESSION_INFO& session = slotOf(args);
    args.err = checkAtServers(session, args);
    args.inprocess = false;
    gProgress.notify();

    gProgress.waitUntil(Deadline::never(), [&] { return args.stop.load(); });
    CloseAllTcpServerConnections(session);
    LOG_I("[%s] Release Session %d", __func__, args.sid);
    _ReleaseSessionWithSID(args.sid);
    return nullptr;
}

void OnTCPConnectToServersSetupSucc(TConnection* connection, void* argument) {
    const ControlLock lock;
    SERVER_INFO& entry = *static_cast<SERVER_INFO*>(argument);
    // The slot may have been given back meanwhile, and its entries be another's.
    if (entry.pConn.get() != connection) return;
    LOG_D("[%s] Connect to %s:%d success", __func__, AddressText(entry.TcpAddr).c_str(),
          entry.TcpAddr.hostPort());
    entry.eTCPConnectState = TCP_CONN_TO_SERVER_OK;
    gProgress.notify();
}

void OnTCPConnectToServersSetupFail(TConnection* connection, connErr_t /*error*/, void* argument) {
    const ControlLock lock;
    SERVER_INFO& entry = *static_cast<SERVER_INFO*>(argument);
    if (entry.pConn.get() != connection) return;
    LOG_W("[%s] Connect to %s:%d fail", __func__, AddressText(entry.TcpAddr).c_str(),
          entry.TcpAddr.hostPort());
    entry.eTCPConnectState = TCP_CONN_TO_SERVER_TIMEOUT;
    gProgress.notify();
}

int32_t checkArguments(const PELXCheckDeviceInput* input, const PELXCheckDeviceOutput* output) {
    if (output == nullptr) return PELX_ER_INVALID_ARG;
    if (input == nullptr) return PELX_ER_NoERROR;
    if (input->cb != sizeof(PELXCheckDeviceInput) || input->authentication_type != AUTHENTICATE_BY_KEY ||
        !PELXCheckAuthKeyIsValid(input->auth_key)) {
        return PELX_ER_INVALID_ARG;
    }
    return PELX_ER_NoERROR;
}

/// The slot, ready for the worker, or null when none is free.
SESSION_INFO* borrowSlot(const char* uid, const PELXCheckDeviceInput* input) {
    const ControlLock lock;
    SESSION_INFO* session = __Get_Free_Session();
    if (session == nullptr) return nullptr;
    storeUid(session->UID, uid);
    // The check ends on its own stop, which the master steps look at too, and never on a stop of every
    // connect.
    session->bParallel = true;
    // Until the worker gives it back, whatever a caller does with a SID it closed or never had.
    session->bBorrowedByCheck = true;
    if (input != nullptr) {
        std::copy_n(input->auth_key, PELX_AUTH_KEY_LENGTH, session->connect_input.auth_key);
        std::copy_n(input->device_region, sizeof input->device_region, session->connect_input.device_region);
        session->connect_input.device_region[sizeof input->device_region - 1] = '\0';
    }
    return session;
}

enum class WaitEnd { kFinished, kTimedOut, kAborted, kStopped };

WaitEnd waitForWorker(const CheckArgs& args, uint32_t timeoutMs, int32_t* abort) {
    const Deadline end = Deadline::afterMs(timeoutMs);
    for (;;) {
        // Another thread of the caller's raises it.
        if (abort != nullptr && __atomic_load_n(abort, __ATOMIC_ACQUIRE) != 0) return WaitEnd::kAborted;
        if (!args.inprocess) return WaitEnd::kFinished;
        if (!coreRunning()) return WaitEnd::kStopped;
        if (end.passed()) return WaitEnd::kTimedOut;
        // The abort flag is the caller's plain word, which nothing notifies: it is looked at every 100 ms.
        gProgress.waitUntil(std::min(end, Deadline::afterMs(kPollMs)),
                            [&] { return !args.inprocess || !coreRunning(); });
    }
}

/// The entry with the latest login decides; without one, what the servers said.
int32_t verdict(const SESSION_INFO& session, bool finished, PELXCheckDeviceOutput& output) {
    const SERVER_INFO* latest = nullptr;
    bool offline = false;
    bool allTooOld = true;
    for (const SERVER_INFO& entry : session.tServerInfo) {
        if (entry.pConn == nullptr) continue;
        if (entry.nLastLoginTimestamp != 0 &&
            (latest == nullptr || entry.nLastLoginTimestamp > latest->nLastLoginTimestamp)) {
            latest = &entry;
        }
        offline = offline || entry.nErrcode == PELX_ER_CAN_NOT_FIND_DEVICE;
        allTooOld = allTooOld && entry.eTCPConnectState == TCP_SERVER_NOT_SUPPORT;
    }
    if (latest != nullptr) {
        output.LastLoginTimestamp = latest->nLastLoginTimestamp;
        const uint32_t bits = latest->DeviceStatus & (kDeviceStatusOnline | kDeviceStatusUndecided);
        if (bits == 0) output.Status = 0;
        if ((bits & kDeviceStatusOnline) != 0) output.Status = 1;
        return PELX_ER_NoERROR;
    }
    if (offline) return PELX_ER_DEVICE_OFFLINE;
    if (allTooOld && finished) return PELX_ER_SERVER_NOT_SUPPORT;
    return PELX_ER_TIMEOUT;
}

int32_t waitAndDecide(CheckArgs& args, uint32_t timeoutMs, int32_t* abort, PELXCheckDeviceOutput& output) {
    const WaitEnd end = waitForWorker(args, timeoutMs, abort);
    if (end == WaitEnd::kAborted) return PELX_ER_ABORTED;
    if (end == WaitEnd::kStopped) return PELX_ER_NOT_INITIALIZED;
    const int32_t err = args.err;
    if (err < 0 && end == WaitEnd::kFinished) return err;
    const ControlLock lock;
    return verdict(slotOf(args), end == WaitEnd::kFinished, output);
}

}  // namespace

int32_t TCPConnectToAllServers(SESSION_INFO& session, int32_t /*listIndex*/) {
    const ControlLock control;
    const LockedServers servers(session);
    if (!servers) {
        LOG_E("[PELX_TCPConnectToServer] VPGServerList empty!");
        return PELX_ER_FAIL;
    }
    const size_t start = randomTcpPortStart();
    const size_t count = std::min(servers.size(), std::size(session.tServerInfo));
    for (size_t index = 0; index < count; ++index) {
        SERVER_INFO& entry = session.tServerInfo[index];
        entry.TcpAddr = withTcpPort(servers[index].pAddrv6, start + index);
        entry.pConn = openServerConnection(entry.TcpAddr, OnTCPConnectToServersSetupSucc,
                                           OnTCPConnectToServersSetupFail, &entry);
        if (entry.pConn == nullptr) return PELX_ER_FAIL;
        entry.eTCPConnectState = TCP_CONN_TO_SERVER_START;
        LOG_D("[%s] Connecting %s:%d", __func__, AddressText(entry.TcpAddr).c_str(),
              entry.TcpAddr.hostPort());
    }
    return PELX_ER_NoERROR;
}

int32_t _PELX_SendCheckDeviceStatus(TConnection* connection, const char* uid, const char* key) {
    CHECK_DEVICE_STATUS request{};
    std::copy_n(uid, PELX_UID_LENGTH, request.UID);
    std::copy_n(key, PELX_AUTH_KEY_LENGTH, request.Key);
    LOG_D("[%s] UID[%s] over TCP", __func__, uid);
    return sendPacket(connection, pelx_ip_addr{}, makeHeader(MSG_CHECK_DEVICE_STATUS, kClientToServer),
                      bytesOf(request));
}

void PELX_Handler_MSG_CHECK_DEVICE_STATUS_R(const Received& packet) {
    const auto answer = packet.as<CHECK_DEVICE_STATUS_R>();
    const ControlLock lock;
    bool anySession = false;
    for (SESSION_INFO& session : sessions()) {
        if (!isConnectingTo(session, answer.UID)) continue;
        if (!std::exchange(anySession, true)) {
            LOG_D("[%s] %.*s %u %u", __func__, PELX_UID_LENGTH, answer.UID, answer.DeviceStatus,
                  answer.LastLoginTime);
        }
        for (SERVER_INFO& entry : session.tServerInfo) {
            if (entry.pConn.get() != packet.connection || entry.pConn == nullptr) continue;
            entry.eTCPConnectState = TCP_CHECK_DEVICE_STATUS_R;
            entry.nLastLoginTimestamp = answer.LastLoginTime;
            entry.DeviceStatus = answer.DeviceStatus;
            return;
        }
    }
    if (!anySession) {
        LOG_W("[%s] Invalid UID %.*s", __func__, PELX_UID_LENGTH, answer.UID);
    } else {
        LOG_E("[%s] %d Connection not found!!", "PELX_Handler_MSG_CHECK_DEVICE_STATUS_R", __LINE__);
    }
}

int32_t PELX_Check_Device_OnlineEx(const char* UID, const PELXCheckDeviceInput* input,
                                   PELXCheckDeviceOutput* output, uint32_t timeout_ms, int32_t* abort) {
    LOG_I("[%s] PELX_Check_Device_OnlineEx enter. timeout_ms[%u]", __func__, timeout_ms);
    const CoreCall call;
    if (!call) {
        LOG_NOT_INITIALIZED("PELX_Check_Device_OnlineEx");
        return PELX_ER_NOT_INITIALIZED;
    }
    if (const int32_t error = checkArguments(input, output); error < 0) return error;
    if (!IsUIDFormatValid(UID)) return PELX_ER_INVALID_UID;
    if (const int32_t error = PELX_OpenUDP_P2PSocket(); error < 0) return error;

    SESSION_INFO* session = borrowSlot(UID, input);
    if (session == nullptr) return PELX_ER_EXCEED_MAX_SESSION;
    CheckArgs args;
    args.sid = FindSID_BySessionInfo(*session);
    LOG_D("[%s] __Get_Free_Session UID[%s] SID[%d]", __func__, session->UID, args.sid);

    Thread worker;
    if (!worker.start(thread_check_device, &args)) {
        _ReleaseSessionWithSID(args.sid);
        return PELX_ER_TASK_CREATE_FAILED;
    }
    const int32_t result = waitAndDecide(args, timeout_ms, abort, *output);
    if (result < 0 && result != PELX_ER_ABORTED) LOG_FAILED_CALL(result);
    // The slot keeps its UID until the worker gives it back, since a query of the masters may still be asking
    // for it; answers that come meanwhile change nothing that is read. A query or a connection to the masters
    // under way ends on the slot's stop, whatever the masters do.
    {
        const ControlLock lock;
        session->bStopConnect = true;
    }
    args.stop = true;
    gProgress.notify();
    worker.join();
    return result;
}
