#include "connect/round.h"

#include "connect/connect_option.h"
#include "connect/decisions.h"
#include "connect/phase_tasks.h"
#include "connect/tcp_path.h"
#include "core/core_log.h"
#include "core/settings.h"
#include "core/stamps.h"
#include "servers/master_resolver.h"
#include "servers/server_lists.h"

namespace pelx {
namespace {

constexpr uint32_t kServerListFreshMs = 3600000;

/// For this long, a connect without masters may still find the device on the LAN.
constexpr int64_t kUnresolvedPatienceMs = 60000;

// Counted to the millisecond: whole seconds of the stamps would end a wait up to a second early.
int64_t msSinceStart(const SESSION_INFO& session) {
    return msSince(session.tConnectTime.tvConnectStart);
}

bool hasTimedOut(const SESSION_INFO& session) {
    return session.connect_input.timeout != 0 &&
           msSinceStart(session) >= int64_t{session.connect_input.timeout} * 1000;
}

/// The index of the device's server list if that spares asking the masters, else -1. With `remember`, the
/// session keeps to that list.
int32_t usableServerList(SESSION_INFO& session, bool remember) {
    const Lock lock(gVPGServerListLock);
    const int32_t index = _SearchServerListIndex(session.UID);
    if (index < 0) return -1;
    const VPG_SERVER_LIST& list = gVPGServerList[index];
    const bool usable = textOf(list.Region) == textOf(session.connect_input.device_region) &&
                        TimeWithinMs(list.LastUpdatedTime, kServerListFreshMs);
    if (!usable) return -1;
    return remember ? rememberServerList(session) : index;
}

/// While the query runs, the answer to another connect's query may bring the list.
void findServersOverUdp(SESSION_INFO& session) {
    const bool querying = session.eUDPPreConnectState == UDP_QUERY_DEVICE_START;
    if (!querying && session.eUDPPreConnectState != UDP_QUERY_DEVICE_NONE) return;
    const int32_t list = usableServerList(session, true);
    if (querying && list < 0) return;

    LOG_D("[%s][%d] SID[%d] Use cached server list: %s", __func__, __LINE__, session.nSIDMapped,
          list >= 0 ? "true" : "false");
    if (list < 0) {
        AddUDPQueryDeviceInfoTask(session);
        return;
    }
    session.eUDPPreConnectState = UDP_QUERY_DEVICE_R_RECIEVED;
}

/// Beside UDP, so that a network which lets no UDP through still reaches the device. A known server list
/// spares the masters. A path that does not start counts as failed, so that the connect still ends.
void startTcpPath(SESSION_INFO& session) {
    if (session.eTCPConnectState != TCP_CONN_NONE) return;
    const TCPConnectState from =
        usableServerList(session, false) >= 0 ? TCP_QUERY_DEVICE_R_RECIEVED : TCP_CONN_START;
    if (gsConnectOption.IsServer || _TcpConnectStart(session, from) != PELX_ER_NoERROR) {
        session.eTCPConnectState = TCP_CONN_TO_MASTER_TIMEOUT;
    }
}

int32_t findServers(SESSION_INFO& session) {
    const MASTER_RESOLVE_STATUS masters = pelx_get_master_resolved_status(session);
    if (masters == RESOLVE_FAILED && msSinceStart(session) >= kUnresolvedPatienceMs)
        return PELX_ER_MASTER_NOT_RESOLVED;
    if (masters == RESOLVE_SUCCESS) {
        if (gbTcpRelayMode == 0) findServersOverUdp(session);
        startTcpPath(session);
    }
    return CONNECT_GOES_ON;
}

/// Whichever of UDP and TCP gets to try the paths, the other's tasks end.
int32_t chooseTransport(SESSION_INFO& session, uint32_t elapsedMs) {
    const int32_t outcome = CheckPreConnectState(session, elapsedMs);
    if (outcome <= CONNECT_GOES_ON) return outcome;

    session.isPreConnectChecked = true;
    session.isTCPOnly = outcome == ONLY_TCP_PRECKECK_R_RECIEVED;
    if (session.isTCPOnly) {
        // A relay that cannot be asked for has failed.
        if (_TcpRelayRequestStart(session) != PELX_ER_NoERROR)
            session.eTCPConnectState = TCP_RELAY_REQUEST_TIMEOUT;
        SessionTaskCleanNodesWithType(session.sTaskList, SESSION_TASK_UDP_PRECONNECT);
        LOG_D("  [PELX_Connect_UDP] ONLY_TCP_PRECKECK_R_RECIEVED setup TCP Only");
    } else {
        SessionTaskCleanNodesWithType(session.sTaskList, SESSION_TASK_TCP_CONNECT);
    }
    return CONNECT_GOES_ON;
}

int32_t tryPaths(SESSION_INFO& session) {
    if (session.isTCPOnly) return CheckTCPConnectState(session);
    if (!gsConnectOption.IsParallel || session.eParellelConnectAbility == PARALLEL_CONNECT_NOT_SUPPORT)
        return CheckUDPSequentialConnectState(session);
    if (session.eParellelConnectAbility == PARALLEL_CONNECT_SUPPORT)
        return CheckUDPParellelConnectState(session);
    LOG_D("  [PELX_Connect_UDP] Worng status of parallel connection");
    return CONNECT_GOES_ON;
}

}  // namespace

int32_t runConnectRound(SESSION_INFO& session, uint32_t elapsedMs) {
    if (const int32_t error = CheckConnectErrors(session); error < 0) {
        LOG_E("[PELX_Connect_UDP] CheckConnectErrors %d ", error);
        return error;
    }
    if (const int32_t error = findServers(session); error < 0) return error;
    if (!session.isPreConnectChecked) {
        if (const int32_t error = chooseTransport(session, elapsedMs); error < 0) return error;
    }
    if (session.isPreConnectChecked) {
        if (const int32_t outcome = tryPaths(session); outcome < 0) return outcome;
    }
    return hasTimedOut(session) ? PELX_ER_TIMEOUT : PELX_ER_NoERROR;
}

}  // namespace pelx
