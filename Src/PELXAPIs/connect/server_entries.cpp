/*
 * Moves the server entries of a session, and with them the session's own relay states, forward as
 * the servers answer. The precheck and relay updaters find the entry by the sender's address,
 * check the state it is in and only then store the next one, so a late or repeated answer changes
 * nothing. UDP and TCP have separate addresses and states within the same entry. On the UDP path
 * the first ready server also becomes the session's relay and starts the task that asks for its
 * information; on the TCP path only states and times change.
 */
#include "connect/server_entries.h"

#include <algorithm>

#include "connect/phase_tasks.h"
#include "core/core_log.h"
#include "core/stamps.h"
#include "servers/server_lists.h"
#include "session/record_search.h"
#include "wire/relay_messages.h"

using namespace pelx;

namespace {

std::span<SERVER_INFO> entriesOf(SESSION_INFO& session) {
    return session.tServerInfo;
}

}  // namespace

// A mode other than TCP_V4 compares the UDP address.
SERVER_INFO* pelx::serverEntry(SESSION_INFO& session, const pelx_ip_addr& address, e_SockMode mode) {
    return firstRecord(entriesOf(session), [&](const SERVER_INFO& entry) {
        return (mode == TCP_V4 ? entry.TcpAddr : entry.UDPAddr) == address;
    });
}

// A type without a case of its own counts as a server that knows the device, so a new message type
// with bad news about the device needs a case here.
int8_t pelx::deviceStatusCode(MessageType type) {
    switch (type) {
        case MSG_DEVICE_NOT_LOGIN:
            return PELX_ER_CAN_NOT_FIND_DEVICE;
        case MSG_DEVICE_IS_SLEEP:
            return PELX_ER_DEVICE_IS_SLEEP;
        default:
            return kServerKnowsDevice;
    }
}

void _UpdateUdpServerList(SESSION_INFO& session) {
    const LockedServers servers(session);
    if (!servers) {
        LOG_E("[_UpdateUdpServerList] _SearchServerListIndex failed!");
        return;
    }
    const size_t count = std::min(servers.size(), std::size(session.tServerInfo));
    for (size_t index = 0; index < count; ++index) {
        const pelx_ip_addr& address = servers[index].pAddrv6;
        // An address that some entry already has is not stored twice, since serverEntry would find
        // only the first. With a list A, B, A and fresh entries, entries 0 and 1 get A and B and
        // entry 2 stays as it was, so that an index still means the same server in the list and in
        // the session.
        if (serverEntry(session, address, UDP_V4) == nullptr) session.tServerInfo[index].UDPAddr = address;
    }
}

void _UpdateServerProtocolVersion(SESSION_INFO& session, const pelx_ip_addr& sender, uint8_t version,
                                  e_SockMode mode) {
    SERVER_INFO* entry = serverEntry(session, sender, mode);
    if (entry == nullptr) return;
    LOG_D("[_UpdateServerProtocolVersion] %s version[%d]", mode == TCP_V4 ? "TCP" : "UDP", version);
    entry->nVersion = version;
    // A negative index means that no server has answered over UDP yet. Later answers leave the
    // index alone, and TCP answers do not count.
    if (mode == UDP_V4 && session.nFirstRespondServerIndex < 0) {
        session.nFirstRespondServerIndex = entryIndex(session, *entry);
    }
}

void _UpdateTcpServerPrecheckRStatus(SESSION_INFO& session, const pelx_ip_addr& sender) {
    LOG_D("[_UpdateTcpServerPrecheckRStatus] enter Addr[%s : %u]", AddressText(sender).c_str(), sender.port);
    SERVER_INFO* entry = serverEntry(session, sender, TCP_V4);
    // Only an entry that still waits for its precheck moves, so a repeated answer cannot pull one
    // back that has gone on to the relay.
    if (entry == nullptr || entry->eTCPConnectState != TCP_PRECHECK_START) return;
    LOG_D("[_UpdateTcpServerPrecheckRStatus] OK index[%d]", entryIndex(session, *entry));
    entry->eTCPConnectState = TCP_RELAY_REQUEST_START;
    entry->nPreMs = 0;
}

bool _IsServerChosen(const SESSION_INFO& session) {
    return std::any_of(std::begin(session.tServerInfo), std::end(session.tServerInfo),
                       [](const SERVER_INFO& entry) { return entry.bUdpChosen; });
}

void _UpdateUdpServerRelayRequestRStatus(SESSION_INFO& session, const pelx_ip_addr& sender, int32_t result) {
    const bool chosenBefore = _IsServerChosen(session);
    SERVER_INFO* entry = serverEntry(session, sender, UDP_V4);
    if (entry == nullptr) return;
    const UDPRelayConnectState was = entry->eUDPRelayConnectState;
    // Once an entry has been told "ready" it is past both of these states, so a second copy of the
    // answer cannot add a second task.
    if (was != UDP_RELAY_REQUEST_START && was != UDP_RELAY_REQUEST_INPROGRESS) return;
    LOG_D("[_UpdateUdpServerRelayRequestRStatus] nResult[%X] index[%d]", result, entryIndex(session, *entry));
    if (result == kRelayInProgress && was == UDP_RELAY_REQUEST_START) {
        entry->eUDPRelayConnectState = UDP_RELAY_REQUEST_INPROGRESS;
        return;
    }
    if (result != kRelayReady) return;

    entry->eUDPRelayConnectState = UDP_RELAY_SESSION_INFO_REQUEST_START;
    const UDPRelayConnectState sessionState = session.eUDPRelayConnectState;
    // The entry moves on in any case, the session only while it still waits. If servers A and B
    // are both ready, A takes the session to CHOSEN; B then moves its own entry, fails this test,
    // and RelayServerAddrUDP stays A.
    const bool sessionWaits =
        was == UDP_RELAY_REQUEST_START
            ? sessionState == UDP_RELAY_REQUEST_START || sessionState == UDP_RELAY_REQUEST_INPROGRESS
            : sessionState == UDP_RELAY_REQUEST_INPROGRESS;
    if (!sessionWaits) return;
    session.eUDPRelayConnectState = UDP_RELAY_SESSION_INFO_REQUEST_START;
    if (!chosenBefore) entry->bUdpChosen = true;
    session.eUDPRelayConnectState = UDP_RELAY_SESSION_INFO_REQUEST_CHOSEN;
    session.RelayServerAddrUDP = sender;
    // Added last, so the task finds the chosen state and the relay's address already stored.
    AddUDPRelaySessionInfoRequestTask(session);
}

void _UpdateTcpServerRelayRequestRStatus(SESSION_INFO& session, const pelx_ip_addr& sender, int32_t result) {
    SERVER_INFO* entry = serverEntry(session, sender, TCP_V4);
    if (entry == nullptr) return;
    const TCPConnectState was = entry->eTCPConnectState;
    // An entry still in its precheck is accepted too, so a relay answer that overtakes the
    // precheck's answer is not lost.
    if (was == TCP_PRECHECK_START || was == TCP_RELAY_REQUEST_START) {
        LOG_D("[_UpdateTcpServerRelayRequestRStatus] start nResult[%X] index[%d]", result,
              entryIndex(session, *entry));
        if (result == kRelayInProgress) entry->eTCPConnectState = TCP_RELAY_REQUEST_INPROGRESS;
    } else if (was == TCP_RELAY_REQUEST_INPROGRESS) {
        LOG_D("[_UpdateTcpServerRelayRequestRStatus] inProgress nResult[%X] index[%d]", result,
              entryIndex(session, *entry));
    } else {
        return;
    }
    if (result != kRelayReady) return;
    entry->nPreMs = 0;
    entry->eTCPConnectState = TCP_RELAY_SESSION_INFO_REQUEST_START;
    // The first ready server moves the session and restarts its step time. A later one changes
    // only its own entry.
    if (session.eTCPConnectState == TCP_RELAY_REQUEST_START) {
        session.eTCPConnectState = TCP_RELAY_SESSION_INFO_REQUEST_START;
        session.nPassedMs = 0;
    }
}

void _UpdateUdpServerRelaySuccessStatus(SESSION_INFO& session, const pelx_ip_addr& sender) {
    SERVER_INFO* entry = serverEntry(session, sender, UDP_V4);
    if (entry != nullptr && entry->eUDPRelayConnectState == UDP_RELAY_SESSION_INFO_REQUEST_START)
        entry->eUDPRelayConnectState = UDP_RELAY_CONN_SUCCESS;
}

void _UpdateTcpServerRelaySuccessStatus(SESSION_INFO& session, const pelx_ip_addr& sender) {
    SERVER_INFO* entry = serverEntry(session, sender, TCP_V4);
    if (entry == nullptr || entry->eTCPConnectState != TCP_RELAY_SESSION_INFO_REQUEST_START) return;
    entry->eTCPConnectState = TCP_RELAY_CONN_SUCCESS;
    entry->nPreMs = 0;
}

void _UpdateDeviceStatus(SESSION_INFO& session, const pelx_ip_addr& sender, MessageType type,
                         int32_t lastLoginMs, uint8_t version) {
    // The mode is not passed in, so the sender is compared with both addresses of each entry.
    SERVER_INFO* entry = firstRecord(entriesOf(session), [&](const SERVER_INFO& candidate) {
        return candidate.UDPAddr == sender || candidate.TcpAddr == sender;
    });
    if (entry == nullptr) return;
    LOG_D("[_UpdateDeviceStatus] %s index[%d]", entry->UDPAddr == sender ? "UDP" : "TCP",
          entryIndex(session, *entry));
    entry->nErrcode = deviceStatusCode(type);
    entry->nLastLoginTime = lastLoginMs;
    entry->nVersion = version;
    // isDeviceSleep measures its waiting times from this stamp. It is set whatever the type, also
    // when the server says that it knows the device.
    stampOnce(session.tvFirstSleep);
}
