// The records in which an application learns about a session. Any thread may ask.
#include <cstddef>

#include "core/core_log.h"
#include "nat/nat_track.h"
#include "servers/device_cache.h"
#include "session/session_status.h"

using namespace pelx;

namespace {

constexpr uint32_t kShortRecordBytes = offsetof(st_SInfoEx, GID);
static_assert(kShortRecordBytes == 92 && sizeof(st_SInfoEx) == 160 && sizeof(st_SInfo) == 92);

constexpr uint32_t kNetState = 1;

struct PathReport {
    uint8_t mode;
    uint8_t relayType;
};

/// By SendPath.
constexpr PathReport kPathReports[] = {
    {CONN_MODE_LAN_MODE, PELX_RELAY_NONE},
    {CONN_MODE_P2P_MODE, PELX_RELAY_NONE},
    {CONN_MODE_RLY_MODE, PELX_RELAY_UDP},
    {CONN_MODE_RLY_MODE, PELX_RELAY_TCP},
};

void describePath(const SESSION_INFO& session, st_SInfoEx& info) {
    if (session.nConnectedMode != kPathNone) {
        info.Mode = kPathReports[session.nConnectedMode].mode;
        info.RelayType = kPathReports[session.nConnectedMode].relayType;
    }
    copyText(info.RemoteIP, AddressText(session.remote).c_str());
    info.RemotePort = session.remote.hostPort();
    copyText(info.RemoteWANIP, AddressText(session.remoteWAN).c_str());
    info.RemoteWANPort = ntohs(session.remoteWAN.sin_port);
    info.LocalNatType = static_cast<uint8_t>(getMyNat());
    info.RemoteNatType = session.NatType;
    info.NetState = kNetState;
}

void describePeer(const SESSION_INFO& session, st_SInfoEx& info) {
    copyText(info.UID, textOf(session.UID));
    info.CorD = static_cast<int8_t>(session.character);
    info.PELXVersion = session.PELXVersion;
    info.isUseAuthkey = session.isDeviceUseAuthKey ? 1 : 0;
    info.DataTransmitMode = PELX_DATA_TRANSMIT_COMPATIBILITY_MODE;
}

void describeGroup(const SESSION_INFO& session, st_SInfoEx& info) {
    const std::optional<VPG> group = groupOf(session.UID);
    if (!group || session.rental_flag) return;
    info.VID = group->VID;
    info.PID = group->PID;
    info.GID = group->GID;
}

void countPackets(const SESSION_INFO& session, st_SInfoEx& info) {
    for (const Channel& channel : session.channels) {
        if (!channel.ChON_OFF) continue;
        info.TX_Packetcount += channel.TX_Packetcount;
        info.RX_Packetcount += channel.RX_Packetcount;
    }
}

}  // namespace

int32_t PELX_Session_Check_Ex(int32_t SID, st_SInfoEx* info) {
    const CoreCall call;
    if (!call) {
        LOG_NOT_INITIALIZED("PELX_Session_Check_Ex");
        return PELX_ER_NOT_INITIALIZED;
    }
    if (info == nullptr || (info->size != sizeof(st_SInfoEx) && info->size != kShortRecordBytes)) {
        LOG_E("[PELX_Session_Check_Ex] Error: size of structure is not filled!");
        return PELX_ER_INVALID_ARG;
    }

    // The caller's record may be the short one, so a whole one is filled and cut to size.
    st_SInfoEx whole;
    std::memset(&whole, 0, sizeof whole);
    whole.size = info->size;
    whole.Mode = PELX_MODE_NO_PATH;
    const int32_t status =
        withConnected(SessionKey::current(SID), [&](const SESSION_INFO& session) -> int32_t {
            describePath(session, whole);
            describePeer(session, whole);
            describeGroup(session, whole);
            countPackets(session, whole);
            return PELX_ER_NoERROR;
        });
    std::memcpy(info, &whole, whole.size);
    return status;
}

int32_t PELX_Session_Check(int32_t SID, st_SInfo* info) {
    if (info == nullptr) return PELX_Session_Check_Ex(SID, nullptr);

    st_SInfoEx whole{.size = sizeof whole};
    const int32_t status = PELX_Session_Check_Ex(SID, &whole);
    *info = {.Mode = whole.Mode,
             .CorD = whole.CorD,
             .RemotePort = whole.RemotePort,
             .TX_Packetcount = whole.TX_Packetcount,
             .RX_Packetcount = whole.RX_Packetcount,
             .PELXVersion = whole.PELXVersion,
             .VID = whole.VID,
             .PID = whole.PID,
             .GID = whole.GID,
             .NatType = whole.RemoteNatType,
             .isSecure = whole.isSecure};
    copyText(info->UID, whole.UID);
    copyText(info->RemoteIP, whole.RemoteIP);
    return status;
}
