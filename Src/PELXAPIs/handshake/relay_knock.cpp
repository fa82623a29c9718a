// A relay server knocks at the device for a client that asked it for a relay. The device takes the client
// into a half-open record, or into a session for an old client, until the relay information comes.
#include <string>

#include "core/core_log.h"
#include "device/device_identity.h"
#include "device/login_state.h"
#include "handshake/relay.h"
#include "servers/server_lists.h"
#include "session/accepted_ports.h"
#include "session/half_open.h"
#include "session/recent_ids.h"

using namespace pelx;

namespace {

/// The device's registrations show which servers lose its packets. It takes a relay from such a server
/// only when all are as bad, and this one is the best of them.
bool isBadRelayServer(const Received& packet) {
    VPG_SERVER_INFO server{};
    if (packet.overTcp() || !deviceAdaptsToNetwork() || !_get_p2p_server_info(packet.source, &server))
        return false;
    constexpr double kBadFailureRate = 0.2;
    if (server.udp_register_alive_failed_rate < kBadFailureRate) return false;
    if (server.udp_register_alive_lower_failed) {
        LOG_D("  [%s] [%s]BAD UDP RELAY SERVER", __func__, packet.ip);
        return false;
    }
    LOG_D("  [%s] [%s]BAD UDP RELAY SERVER, ignore this msg ", __func__, packet.ip);
    return true;
}

void becomeDeviceRecord(PRE_SESSION_INFO& record, const RLY_KNOCK3& knock, uint16_t port) {
    record.character = CHARA_PELX_DEVICE;
    copyText(record.UID, textOf(knock.UID));
    record.nPELXPort = port;
}

}  // namespace

void PELX_Handler_MSG_RLY_KNOCK(const Received& packet) {
    if (packet.holds<RLY_KNOCK2>()) {
        PELX_Handler_MSG_RLY_KNOCK2(packet);
    } else {
        PELX_Handler_MSG_RLY_KNOCK1(packet);
    }
}

void PELX_Handler_MSG_RLY_KNOCK2(const Received& packet) {
    const auto knock = packet.as<RLY_KNOCK3>();
    const DeviceIdentity me = deviceIdentity();
    LOG_D("  [_PELX_thread_UDPrecv] MSG = MSG_RLY_KNOCK2, from %s:%d, UID[%.20s] MyUID[%.20s] RandomID[%u]",
          packet.ip, packet.hostPort(), knock.UID, me.uid, knock.ClientRandomID);
    if (isBadRelayServer(packet)) return;
    const ClientRandomID id = longRandomId(knock);
    if (CheckRecentClosedClientRandomID(id)) {
        LOG_W("@  [_PELX_thread_UDPrecv] MSG = MSG_RLY_KNOCK2 found closed random id");
        return;
    }
    const bool byPort = packet.holds<RLY_KNOCK3>();
    const uint16_t port = byPort ? knock.PELXPort : 0;

    const ControlLock lock;
    if (!is_pelxport_accepted(port)) {
        LOG_W("[RLY KNOCK2]: ***** MSG_RLY_KNOCK_R.......PELXPort REJECT....!!!");
        _PELX_Send_Rly_Knock_R(packet.source, knock.UID, kRelayPortRejected, id, true);
        return;
    }
    if (!isOwnUid(knock.UID) || __IsExceedSession()) {
        LOG_W("[RLY KNOCK2]: ***** MSG_RLY_KNOCK_R.......refuse....!!!");
        _PELX_Send_Rly_Knock_R(packet.source, knock.UID, kRelayDeviceRefused, id, byPort);
        return;
    }
    if (__Search_SessionByClientRandomID(id, SEARCH_IS_CONNECTED) != nullptr) {
        LOG_W("[RLY KNOCK2]: [%.20s][%u] is already connected.", knock.UID, id.nRandomID);
        return;
    }
    if (SESSION_INFO* session = __Search_SessionByClientRandomID(id, SEARCH_ON_CONNECTING)) {
        becomeDeviceRecord(*session, knock, port);
        session->sClientRandomID = id;
        LOG_D("[RLY KNOCK2]: Getting a device session [%d].", session->nSIDMapped);
        LOG_D("[RLY KNOCK2]: Sending RLY knock r with result ok.");
        _PELX_Send_Rly_Knock_R(packet.source, knock.UID, kRelayReady, id, byPort);
        return;
    }
    PRE_SESSION_INFO* record = __Search_PreSessionByClientRandomID(id, SEARCH_ON_CONNECTING);
    if (record == nullptr) {
        LOG_D("[RLY KNOCK2]: Creating a new preSession for device.");
        const TakenHalfOpen taken = takeHalfOpen(id);
        // A task that could not be created has been logged as such.
        if (taken.tableFull) {
            LOG_W("[RLY KNOCK2]: Exceed max preSession");
            LOG_FAILED_CALL(-TERROR_EXFULL);
        }
        record = taken.record;
    }
    if (record == nullptr) return;
    becomeDeviceRecord(*record, knock, port);
    LOG_D("[RLY KNOCK2]: Sending RLY knock r with result ok.");
    _PELX_Send_Rly_Knock_R(packet.source, knock.UID, kRelayReady, id, byPort);
}

void PELX_Handler_MSG_RLY_KNOCK1(const Received& packet) {
    const auto knock = packet.as<RLY_KNOCK3>();
    const DeviceIdentity me = deviceIdentity();
    LOG_D("  [_PELX_thread_UDPrecv] MSG = MSG_RLY_KNOCK, from %s : %d, UID[%.20s] MyUID[%.20s]", packet.ip,
          packet.hostPort(), knock.UID, me.uid);
    if (isBadRelayServer(packet)) return;

    const ControlLock lock;
    if (!isOwnUid(knock.UID) || __IsExceedSession()) {
        LOG_W("[RLY KNOCK1]: ***** MSG_RLY_KNOCK_R.......refuse....!!!");
        _PELX_Send_Rly_Knock_R(packet.source, knock.UID, kRelayDeviceRefused, std::nullopt, false);
        return;
    }
    char uid[PELX_UID_LENGTH +
             1];  // not a std::string: the receive thread could not report its lack of memory
    copyText(uid, textOf(knock.UID));
    SESSION_INFO* session = __Search_OnConnectSessionByUID(uid);
    if (session == nullptr) {
        LOG_D("[RLY KNOCK1]: Creating a new session for device.");
        session = __Get_Free_Session();
        if (session == nullptr) {
            LOG_W("[RLY KNOCK1]: Exceed max session");
            LOG_FAILED_CALL(-TERROR_EXFULL);
            return;
        }
        // A slot without its recycling task would stay taken for good.
        if (creatingDeviceSessionRecycling(*session) != PELX_ER_NoERROR) {
            _ReleaseSession(*session);
            return;
        }
    }
    becomeDeviceRecord(*session, knock, 0);
    LOG_D("[RLY KNOCK1]: Getting a device session [%d].", session->nSIDMapped);
    LOG_D("[RLY KNOCK1]: Sending RLY knock r with result ok.");
    _PELX_Send_Rly_Knock_R(packet.source, knock.UID, kRelayReady, std::nullopt, false);
}
