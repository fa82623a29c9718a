// What the masters answer to a query. Runs on the receive thread.
#include <algorithm>
#include <iterator>

#include "core/core_log.h"
#include "device/device_identity.h"
#include "nat/nat_track.h"
#include "servers/device_cache.h"
#include "servers/master_query.h"
#include "servers/server_lists.h"

using namespace pelx;

namespace {

struct Answer {
    DEVICE_INFO device;
    sockaddr_in servers[kMaxBodyBytes / sizeof(sockaddr_in)]{};
    size_t serverCount = 0;
};

/// False when a unit runs past the body, or is too short for what it holds.
bool readUnits(Bytes units, uint16_t count, Answer& answer) {
    ByteReader reader(units);
    for (uint16_t index = 0; index < count; ++index) {
        const auto unit = reader.read<QovaDataUnit_s>();
        const Bytes data = reader.take(unit.DataSize);
        if (!reader.ok()) return false;
        LOG_V("dataUnit type = %d, size = %d", unit.QDUType, unit.DataSize);

        if (unit.QDUType == QDU_TYPE_VPG) {
            if (data.size() < sizeof(VPG)) return false;
            const VPG& group = answer.device.group = ByteReader(data).read<VPG>();
            LOG_V("VID = %X, PID = %X, GID = %X", group.VID, group.PID, group.GID);
        } else if (unit.QDUType == QDU_TYPE_P2PSERV_LIST) {
            LOG_V("QDU_TYPE_P2PSERV_LIST");
            const size_t copied = copyBytes(mutableBytesAt(answer.servers, sizeof answer.servers), data);
            answer.serverCount = copied / sizeof(sockaddr_in);
        }
    }
    return true;
}

/// In one step, so that no reader finds the device's list empty during a refresh.
void store(const Answer& answer, std::string_view region, bool refresh) {
    SERVER_VPG input{.group = answer.device.group};
    copyText(input.Region, region);

    const Lock lock(gVPGServerListLock);
    if (refresh) CleanDeviceVPG();
    __Update_DeviceInfo(answer.device);
    const bool stored = __Update_VPGServerList(input, {answer.servers, answer.serverCount}) == 0;
    // Otherwise the refresh goes on asking, or the device would be left without servers.
    if (refresh && stored) gbForceUpdateServerList = false;
}

void endUdpQuery(SESSION_INFO& session) {
    const int32_t sid = session.nSIDMapped;
    LOG_V("[_PELX_thread_UDPrecv] MSG = MSG_QUERY_DEVICE5_R, SID[%d] UdpState[%d]", sid,
          session.eUDPPreConnectState);
    if (session.eUDPPreConnectState != UDP_QUERY_DEVICE_START) return;

    const int32_t index = rememberServerList(session);
    LOG_V("[_PELX_thread_UDPrecv] MSG = MSG_QUERY_DEVICE5_R, SID[%d] Udp index_svr[%d]", sid, index);
    if (index < 0) return;
    session.eUDPPreConnectState = UDP_QUERY_DEVICE_R_RECIEVED;
    LOG_V(
        "[_PELX_thread_UDPrecv] MSG = MSG_QUERY_DEVICE5_R, set SID[%d] "
        "UdpState[UDP_QUERY_DEVICE_R_RECIEVED][%d]",
        sid, session.eUDPPreConnectState);
}

/// The connect that asked on the master connection that carried the answer: over TCP each connect asks on its
/// own connections, and waits for the answer on them.
SESSION_INFO* askerOver(const TConnection* connection, const char* uid) {
    for (SESSION_INFO& session : sessions()) {
        if (session.bFlag != kSlotConnecting || session.isDevice() || !sameUid(session.UID, uid)) continue;
        const auto carried = [&](const ConnectionRef& held) { return held.get() == connection; };
        if (std::any_of(std::begin(session.TcpMasterConn), std::end(session.TcpMasterConn), carried)) {
            return &session;
        }
    }
    return nullptr;
}

void advance(SESSION_INFO& first, const Received& packet, const char* uid) {
    if (!packet.overTcp()) {
        first.bGotUDPPacket = true;
        endUdpQuery(first);
        return;
    }
    // The list serves the UDP phases whichever way it came.
    SESSION_INFO* asker = askerOver(packet.connection, uid);
    endUdpQuery(asker != nullptr ? *asker : first);
    if (asker != nullptr && asker->eTCPConnectState == TCP_QUERY_DEVICE_START) {
        asker->eTCPConnectState = TCP_QUERY_DEVICE_R_RECIEVED;
    }
}

}  // namespace

void PELX_Handler_MSG_QUERY_DEVICE5_R(const Received& packet) {
    LOG_V("[_PELX_thread_UDPrecv] MSG = MSG_QUERY_DEVICE5_R from %s : %d", packet.ip, packet.hostPort());
    const auto info = packet.as<DEVICE_INFO5>();
    if (!packet.overTcp()) addNatRecord(gNatTrack, packet.source, info.YourWanIP);
    // An empty UID would match a slot that is only reserved.
    if (!IsUIDFormatValid(info.UID)) return;

    const ControlLock lock;
    const bool forThisDevice = isOwnUid(info.UID);
    SESSION_INFO* session = __Search_OnConnectSessionByUID(info.UID);
    if (!forThisDevice && session == nullptr) return;

    Answer answer;
    fillField(answer.device.UID, textOf(info.UID));
    if (!readUnits(packet.body.subspan(sizeof info), info.QDUNum, answer)) {
        LOG_NOT_ENOUGH_CONTENT();
        return;
    }
    if (answer.serverCount == 0) return;

    store(answer, session != nullptr ? textOf(session->connect_input.device_region) : "",
          forThisDevice && gbForceUpdateServerList);
    if (session != nullptr) advance(*session, packet, info.UID);
}

void PELX_Handler_MSG_QUERY_DEVICE_OTHER(const Received& packet) {
    LOG_D("@  [_PELX_thread_UDPrecv] MSG = MSG_QUERY_DEVICE5_R_OTHER from %s : %d", packet.ip,
          packet.hostPort());
    if (!packet.overTcp()) natReceiveFromOther(gNatTrack);
}
