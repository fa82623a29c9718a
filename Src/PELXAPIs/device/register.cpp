#include "device/register.h"

#include "core/core_log.h"
#include "core/stamps.h"
#include "device/device_identity.h"
#include "device/login_state.h"
#include "nat/nat_track.h"
#include "pelx/core/setup.h"
#include "servers/hello.h"
#include "servers/server_lists.h"
#include "transport/send.h"
#include "wire/device_messages.h"

using namespace pelx;

namespace {

struct RegisterPacket {
    PELX_HEADER header;
    DEVICE_REGISTER device;
    QovaDataUnit_s infoUnit;
    DEVICE_REGISTER_INFO info;
    QovaDataUnit_s platformUnit;
    DEVICE_REGISTER_PLATFORM platform;
};

/// The record ends in padding, which stays at home.
constexpr size_t kRegisterBytes = offsetof(RegisterPacket, platform) + sizeof(DEVICE_REGISTER_PLATFORM);
static_assert(kRegisterBytes == 114);

struct AlivePacket {
    PELX_HEADER header;
    DEVICE_REGISTER_ALIVE alive;
};
static_assert(kIsWireRecord<AlivePacket, 48>);

/// Of the latest full register. Guarded by gVPGServerListLock.
DeviceRegisterTrack last_track;

constexpr PELX_HEADER headerOf(MessageType type, size_t packetBytes) {
    PELX_HEADER header = makeHeader(type, kDeviceToServer);
    header.Length = static_cast<uint16_t>(packetBytes - sizeof header);
    return header;
}

void identify(char (&uid)[PELX_UID_LENGTH], char (&key)[PELX_AUTH_KEY_LENGTH], int32_t loginType) {
    const DeviceIdentity identity = deviceIdentity();
    fillField(uid, identity.uid);
    if (loginType == AUTHENTICATE_BY_KEY) fillField(key, textOf(identity.key));
}

int32_t store(MutableBytes buffer, Bytes packet) {
    ByteWriter writer(buffer);
    writer.append(packet);
    return static_cast<int32_t>(writer.size());
}

/// Whether the server lacks this track, which from now on it is taken to have. A change is remembered for
/// every server: else the first to hear of it would be the only one.
bool takeNews(const pelx_ip_addr& server, const DeviceRegisterTrack& track) {
    bool isNews = track.NAT != last_track.NAT || addressOf(track.LanAddr) != addressOf(last_track.LanAddr);
    if (isNews) {
        last_track = track;
        for (VPG_SERVER_INFO& each : LockedServers(deviceIdentity().uid)) each.track_outdated = true;
    }
    forEachServerAt(server,
                    [&](VPG_SERVER_INFO& entry) { isNews |= std::exchange(entry.track_outdated, false); });
    return isNews;
}

}  // namespace

int32_t _PELX_GenerateDeviceLoginMsg(MutableBytes buffer, int32_t login_type, DeviceRegisterTrack& track,
                                     uint32_t timestamp) {
    track = {.NAT = getMyNat(), .LanAddr = localAddress()};
    RegisterPacket packet{
        .header = headerOf(MSG_DEVICE_REGISTER, kRegisterBytes),
        .device = {.QDUNum = 2},
        .infoUnit = {.QDUType = QDU_DEVICE_REGISTER_INFO, .DataSize = sizeof(DEVICE_REGISTER_INFO)},
        .info = {.LanAddr = track.LanAddr,
                 .PELXVersion = kCoreVersion,
                 .NAT = track.NAT,
                 .Timestamp = timestamp},
        .platformUnit = {.QDUType = QDU_DEVICE_REGISTER_PLATFORM,
                         .DataSize = sizeof(DEVICE_REGISTER_PLATFORM)}};
    identify(packet.device.UID, packet.info.Key, login_type);
    copyText(packet.platform.Platform, PELX_Get_Version_String());

    LOG_D("  [%s] DevLoginInfo-LanAddr IP:Port = %s : %d", __func__, AddressText(track.LanAddr).c_str(),
          ntohs(track.LanAddr.sin_port));
    LOG_D("@  [%s] Register(0x%04X) msg is Ready!(NAT_type[%u] Timestamp[%u])", __func__, MSG_DEVICE_REGISTER,
          track.NAT, timestamp);
    return store(buffer, bytesAt(&packet, kRegisterBytes));
}

int32_t _PELX_GenerateDeviceAliveMsg(MutableBytes buffer, int32_t login_type, uint32_t timestamp) {
    AlivePacket packet{.header = headerOf(MSG_DEVICE_REGISTER_ALIVE, sizeof(AlivePacket)),
                       .alive = {.Timestamp = timestamp}};
    identify(packet.alive.UID, packet.alive.Key, login_type);
    LOG_D("@  [%s] RegisterAlive(0x%04X) msg is Ready! Timestamp[%u]", __func__, MSG_DEVICE_REGISTER_ALIVE,
          timestamp);
    return store(buffer, bytesOf(packet));
}

int32_t _PELX_SendDeviceRegister(TConnection* connection, const pelx_ip_addr& server, MessageType msg_type,
                                 uint32_t* send_timestamp) {
    // Held until the packet is out, so that an older key or track cannot follow a newer one.
    const Lock lock(gVPGServerListLock);
    const auto timestamp = static_cast<uint32_t>(qova_platform_GetTimeSec());  // a date, which servers read
    if (send_timestamp != nullptr) *send_timestamp = timestamp;

    uint8_t buffer[kRegisterBytes];
    DeviceRegisterTrack track;
    int32_t size = _PELX_GenerateDeviceLoginMsg(buffer, device_auth_type, track, timestamp);
    if (takeNews(server, track) || msg_type != MSG_DEVICE_REGISTER_ALIVE) {
        LOG_D("@  [%s] 0x%X send MSG_DEVICE_REGISTER to %s : %d ", __func__, msg_type,
              AddressText(server).c_str(), server.hostPort());
    } else {
        size = _PELX_GenerateDeviceAliveMsg(buffer, device_auth_type, timestamp);
        LOG_D("@  [%s] send MSG_DEVICE_REGISTER_ALIVE to %s : %d ", __func__, AddressText(server).c_str(),
              server.hostPort());
    }

    ByteReader packet(bytesAt(buffer, static_cast<size_t>(size)));
    const auto header = packet.read<PELX_HEADER>();
    return sendPacket(connection, server, header, packet.rest());
}

bool pelx::registerOverTcp(MessageType type) {
    const ServerLink link = serverLink();
    if (link.connection == nullptr) return false;
    // A new link, one that replaces a lost one too, may end at a server that never had our full register.
    if (takeFirstRegisterOn(link.connection)) type = MSG_DEVICE_REGISTER;
    _PELX_SendDeviceRegister(link.connection, link.server, type);
    return true;
}
