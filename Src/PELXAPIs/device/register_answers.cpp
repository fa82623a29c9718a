#include "device/register_answers.h"

#include "core/core_log.h"
#include "device/device_identity.h"
#include "device/keep_alive.h"
#include "device/login_state.h"
#include "nat/nat_track.h"
#include "servers/server_lists.h"
#include "wire/device_messages.h"

using namespace pelx;

namespace {

constexpr size_t kAliveRing = std::size(VPG_SERVER_INFO{}.udp_register_alive_recent_state);
constexpr int8_t kAliveAnswered = 1;

/// Whether the body is about this device. A UID from the wire has no terminator.
template <class Body>
bool isMine(const Body& body, const char* handler, logLevel_t refusalLevel) {
    if (isOwnUid(body.UID)) return true;
    LOG_AT(refusalLevel, "  [%s] [%.*s] NOT my UID!!", handler, PELX_UID_LENGTH, body.UID);
    return false;
}

bool sameHost(const pelx_ip_addr& a, const pelx_ip_addr& b) {
    return a.ip_ver == b.ip_ver && a.sameHost(b);
}

}  // namespace

void PELX_Handler_MSG_REGISTER_R(const Received& packet) {
    const auto answer = packet.as<DEVICE_REGISTER_R>();
    if (!isMine(answer, __func__, LEVEL_DEBUG)) return;
    LOG_D("  [_PELX_thread_UDPrecv] MSG = MSG_DEVICE_REGISTER_R, from %s : %d, [%d][%u]", packet.ip,
          packet.hostPort(), answer.ServerType, answer.Timestamp);
    _update_device_login_status(packet.source, PELX_LOGIN_REGISTERED, MSG_DEVICE_REGISTER_R, 0);
    if (!packet.overTcp() && gbFlagUseTcpSocket.exchange(false)) {
        LOG_I("[%s] Device Login switch to UDP.", __func__);
    }
}

void PELX_Handler_MSG_REGISTER_ALIVE_R(const Received& packet) {
    const auto answer = packet.as<DEVICE_REGISTER_ALIVE_R>();
    if (!isMine(answer, __func__, LEVEL_WARNING)) return;
    if (!packet.overTcp()) addNatRecord(gNatTrack, packet.source, answer.WanAddr);
    LOG_D("  [_PELX_thread_UDPrecv] MSG = MSG_DEVICE_REGISTER_ALIVE_R, from %s : %d, [%u]", packet.ip,
          packet.hostPort(), answer.Timestamp);
    _update_device_login_status(packet.source, PELX_LOGIN_REGISTERED, MSG_DEVICE_REGISTER_ALIVE_R,
                                answer.Timestamp);
}

void PELX_Handler_MSG_REGISTER_SLEEP_R(const Received& packet) {
    if (!isMine(packet.as<DEVICE_REGISTER_SLEEP_R>(), __func__, LEVEL_WARNING)) return;
    LOG_D("  [_PELX_thread_UDPrecv] MSG = MSG_DEVICE_REGISTER_SLEEP_R, from %s : %d", packet.ip,
          packet.hostPort());
    if (const PELX_LoginRSleepCallBack callback = gfptrLoginRSleep) {
        uint32_t ip = 0;
        std::memcpy(&ip, packet.source.addr, sizeof ip);
        callback(ip, packet.source.port);
    }
}

void PELX_Handler_MSG_NOTIFY_DEVICE_REGISTER(const Received& packet) {
    if (!isMine(packet.as<NOTIFY_DEVICE_REGISTER>(), __func__, LEVEL_WARNING)) return;
    LOG_D("  [_PELX_thread_UDPrecv] MSG = MSG_NOTIFY_DEVICE_REGISTER, from %s : %d", packet.ip,
          packet.hostPort());
    {
        const LockedServers servers(deviceIdentity().uid);
        if (!servers) {
            LOG_W("  [%s] can't find server list", __func__);
            return;
        }
        for (VPG_SERVER_INFO& server : servers) {
            if (!sameHost(server.pAddrv6, packet.source)) continue;
            server.register_state = DEVICE_REG_SEND_REGISTER;
            LOG_D("  set %s register_state=DEVICE_REG_SEND_REGISTER", packet.ip);
            break;
        }
    }
    if (startNotifyRegisterTask()) {
        LOG_D("  [%s] create notify device register task", __func__);
    } else {
        LOG_D("  [%s] notify device register task already in progress", __func__);
    }
}

void _update_device_login_status(const pelx_ip_addr& server, uint32_t login_info_flag, MessageType msg_type,
                                 uint32_t timestamp) {
    if ((login_info_flag & PELX_LOGIN_REGISTERED) != 0) {
        forEachServerAt(server, [&](VPG_SERVER_INFO& entry) {
            if (msg_type == MSG_DEVICE_REGISTER_ALIVE_R &&
                entry.udp_register_alive_last_send_timestamp_sec == timestamp) {
                entry.udp_register_alive_recent_state[entry.udp_register_alive_count % kAliveRing] =
                    kAliveAnswered;
                LOG_V("[%s][udp_alive_statistics] UDP register alive R from [%s:%d] OK [%d]",
                      "_update_device_login_status", AddressText(entry.pAddrv6).c_str(),
                      entry.pAddrv6.hostPort(), entry.udp_register_alive_count);
            }
            entry.register_state = DEVICE_REG_SEND_REGISTER_ALIVE;
        });
        gLoginFailedCnt = 0;
    }
    if (const std::optional<uint32_t> bits = raiseNewLoginBits(login_info_flag)) {
        LOG_I("Login recv login response status (%X)", *bits);
    }
}
