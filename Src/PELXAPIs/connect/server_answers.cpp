#include "connect/server_answers.h"

#include <algorithm>
#include <utility>

#include "connect/connect_requests.h"
#include "connect/owed_answers.h"
#include "connect/server_entries.h"
#include "core/core_log.h"
#include "device/device_identity.h"
#include "servers/server_lists.h"
#include "wire/server_messages.h"

using namespace pelx;

namespace {

/// The first library version of a device that can take a direct path and a relay side by side.
constexpr uint32_t kFirstParallelDevice = 0x010E0000;

int32_t toMilliseconds(uint32_t seconds) {
    return static_cast<int32_t>(std::min<int64_t>(int64_t{seconds} * 1000, INT32_MAX));
}

bool awaitsPrecheck(const SESSION_INFO& session, e_SockMode mode) {
    return mode == TCP_V4 ? session.eTCPConnectState == TCP_PRECHECK_START
                          : session.eUDPPreConnectState == UDP_PRECHECK_START;
}

bool isNewsTo(SESSION_INFO& session, const Received& packet, MessageType type) {
    const SERVER_INFO* entry = serverEntry(session, packet.source, packet.mode);
    if (entry == nullptr) return false;
    if (entry->nErrcode != deviceStatusCode(type)) return true;
    return entry->nErrcode == kServerKnowsDevice &&
           (awaitsPrecheck(session, packet.mode) ||
            (packet.overTcp() && entry->eTCPConnectState == TCP_PRECHECK_START));
}

/// Calls `tell(session)` for the first connect to the device, and for the others that do not know the answer
/// yet. Each of them asks too, so telling all of them everything would take the square of their number.
template <class Tell>
void tellConnects(const Received& packet, const char* uid, MessageType type, Tell tell) {
    const ControlLock lock;
    // An answer that an ended connect was owed still tells what the server knows of the device.
    static_cast<void>(isOwedToEndedConnect(packet, uid));
    bool first = true;
    for (SESSION_INFO& session : sessions()) {
        if (!isConnectingTo(session, uid)) continue;
        if (std::exchange(first, false) || isNewsTo(session, packet, type)) tell(session);
    }
}

void recordStatus(SESSION_INFO& session, const Received& packet, MessageType type, int32_t lastLoginMs) {
    _UpdateDeviceStatus(session, packet.source, type, lastLoginMs, packet.header.Version);
    _UpdateServerProtocolVersion(session, packet.source, packet.header.Version, packet.mode);
}

void takeStatus(const Received& packet, const char* uid, MessageType type, int32_t lastLoginMs) {
    tellConnects(packet, uid, type,
                 [&](SESSION_INFO& session) { recordStatus(session, packet, type, lastLoginMs); });
}

void noteWhetherDeviceUsesKey(SESSION_INFO& session, const Received& packet,
                              const P2P_PRECHECK2_EX_R& answer) {
    const bool stated = packet.holds<P2P_PRECHECK2_EX_R>();
    if (stated) {
        session.isDeviceUseAuthKey = answer.IsDeviceUseAuthKey != 0;
    } else if (connectsWithKey(session)) {
        session.isDeviceUseAuthKey = true;
    }
    LOG_V("@[_PELX_thread_UDPrecv] MSG = %s SID[%d] device use authkey[%d]",
          stated ? "MSG_P2P_PRECHECK2_EX_R" : "MSG_P2P_PRECHECK1_R", session.nSIDMapped,
          session.isDeviceUseAuthKey);
}

/// Only once, because the connect chooses its strategy by it.
void decideParallelAbility(SESSION_INFO& session, uint8_t serverVersion, uint32_t deviceVersion) {
    if (session.eParellelConnectAbility != PARALLEL_CONNECT_UNKNOWN) return;
    if (!awaitsPrecheck(session, UDP_V4) && !awaitsPrecheck(session, TCP_V4)) return;
    const bool able = serverVersion >= kParallelPathVersion && deviceVersion >= kFirstParallelDevice;
    session.nConntPathVersion = able ? kParallelPathVersion : 0;
    session.eParellelConnectAbility = able ? PARALLEL_CONNECT_SUPPORT : PARALLEL_CONNECT_NOT_SUPPORT;
}

void endPrecheck(SESSION_INFO& session, const Received& packet) {
    const bool awaited = awaitsPrecheck(session, packet.mode);
    if (!packet.overTcp()) {
        session.bGotUDPPacket = true;
        if (awaited) session.eUDPPreConnectState = UDP_PRECHECK_R_RECIEVED;
        return;
    }
    if (awaited) {
        session.eTCPConnectState = TCP_PRECHECK_R_RECIEVED;
        session.nPassedMs = 0;
    }
    _UpdateTcpServerPrecheckRStatus(session, packet.source);
}

void takePrecheckAnswer(SESSION_INFO& session, const Received& packet, const P2P_PRECHECK2_EX_R& answer) {
    LOG_V("@[_PELX_thread_UDPrecv] MSG = MSG_P2P_PRECHECK1_R get SID[%d]", session.nSIDMapped);
    PELX_Update_Server_ProtoVer(packet.source, packet.header.Version);
    noteWhetherDeviceUsesKey(session, packet, answer);
    decideParallelAbility(session, packet.header.Version, answer.PELXVersion);
    LOG_V(
        "@[_PELX_thread_UDPrecv] MSG = MSG_P2P_PRECHECK1_R, from %s : %d, Device NAT[%d], API Ver[%X], "
        "eSockMode[%d]",
        packet.ip, packet.hostPort(), answer.NAT, answer.PELXVersion, packet.mode);
    endPrecheck(session, packet);

    const int32_t lastLoginMs = toMilliseconds(answer.LastLogin);
    LOG_V("MSG_P2P_PRECHECK1_R %u from %s", lastLoginMs, packet.ip);
    recordStatus(session, packet, MSG_P2P_PRECHECK1_R, lastLoginMs);
    session.NatType = static_cast<uint8_t>(answer.NAT);
    session.PELXVersion = answer.PELXVersion;
}

}  // namespace

void PELX_Handler_MSG_P2P_PRECHECK1_R(const Received& packet) {
    const auto answer = packet.as<P2P_PRECHECK2_EX_R>();
    LOG_V("@[_PELX_thread_UDPrecv] MSG = MSG_P2P_PRECHECK1_R, from %s : %d, Device UID[%.20s] eSockMode[%d]",
          packet.ip, packet.hostPort(), answer.UID, packet.mode);
    if (packet.overTcp()) {
        // Each connect prechecks on its own connections, and the answer is that connect's alone: another that
        // took it would skip its own precheck. A server refuses a precheck whose key is wrong, so that
        // connect has the right one, whatever other connects to the device are refused.
        const ControlLock lock;
        SESSION_INFO* asker = connectOnItsConnection(packet, answer.UID);
        if (asker == nullptr) return;
        asker->bKeyProven = true;
        takePrecheckAnswer(*asker, packet, answer);
        return;
    }
    tellConnects(packet, answer.UID, MSG_P2P_PRECHECK1_R,
                 [&](SESSION_INFO& session) { takePrecheckAnswer(session, packet, answer); });
}

namespace pelx {

SESSION_INFO* connectOnItsConnection(const Received& packet, const char* uid) {
    if (!packet.overTcp() || packet.connection == nullptr) return nullptr;
    for (SESSION_INFO& session : sessions()) {
        if (!isConnectingTo(session, uid)) continue;
        const auto carried = [&](const SERVER_INFO& entry) { return entry.pConn.get() == packet.connection; };
        if (std::any_of(std::begin(session.tServerInfo), std::end(session.tServerInfo), carried))
            return &session;
    }
    return nullptr;
}

}  // namespace pelx

void PELX_Handler_MSG_NO_TCP_SUPPORT(const Received& packet) {
    const auto answer = packet.as<NO_TCP_SUPPORT>();
    const ControlLock lock;
    if (isOwnUid(answer.UID)) {
        LOG_E("  [_PELX_thread_UDPrecv] MSG_NO_TCP_SUPPORT Device.");
        gDeviceSessionInfo.bFlagNoTcpRelay = true;
        return;
    }
    const SESSION_INFO* first = __Search_OnConnectSessionByUID(answer.UID);
    LOG_E("  [_PELX_thread_UDPrecv] MSG_NO_TCP_SUPPORT SID[%d].", first != nullptr ? first->nSIDMapped : -1);
    for (SESSION_INFO& session : sessions()) {
        if (isConnectingTo(session, answer.UID)) session.bFlagNoTcpRelay = true;
    }
}

void PELX_Handler_MSG_DEVICE_NOT_LOGIN(const Received& packet) {
    takeStatus(packet, packet.as<DEVICE_NOT_LOGIN>().UID, MSG_DEVICE_NOT_LOGIN, kLastLoginUnknown);
    LOG_V("@[_PELX_thread_UDPrecv] MSG = MSG_DEVICE_NOT_LOGIN, from %s:%d", packet.ip, packet.hostPort());
}

void PELX_Handler_MSG_DEVICE_IS_SLEEP(const Received& packet) {
    if (packet.body.size() <= sizeof(DEVICE_CURRENT_STATUS)) {
        PELX_Handler_MSG_DEVICE_IS_SLEEP1(packet);
    } else {
        PELX_Handler_MSG_DEVICE_IS_SLEEP2(packet);
    }
}

void PELX_Handler_MSG_DEVICE_IS_SLEEP1(const Received& packet) {
    takeStatus(packet, packet.as<DEVICE_CURRENT_STATUS>().UID, MSG_DEVICE_IS_SLEEP, kLastLoginUnknown);
    LOG_V("@[_PELX_thread_UDPrecv] MSG = MSG_DEVICE_IS_SLEEP, from %s : %d", packet.ip, packet.hostPort());
}

void PELX_Handler_MSG_DEVICE_IS_SLEEP2(const Received& packet) {
    if (!packet.holds<DEVICE_CURRENT_STATUS2>()) {
        LOG_NOT_ENOUGH_CONTENT();
        return;
    }
    const auto status = packet.as<DEVICE_CURRENT_STATUS2>();
    const int32_t lastLoginMs = toMilliseconds(status.LastLogin);
    takeStatus(packet, status.UID, MSG_DEVICE_IS_SLEEP, lastLoginMs);
    LOG_V("@[_PELX_thread_UDPrecv] MSG = MSG_DEVICE_IS_SLEEP2, %u from %s : %d", lastLoginMs, packet.ip,
          packet.hostPort());
}
