#include "connect/connect_reports.h"

#include <algorithm>

#include "connect/connect_requests.h"
#include "core/core_log.h"
#include "core/settings.h"
#include "core/stamps.h"
#include "nat/nat_track.h"
#include "transport/send.h"

using namespace pelx;

namespace {

/// From this protocol on, servers take MSG_CONNECT_RESULT in place of MSG_CONNECT_SUCCESS.
constexpr uint8_t kConnectResultVersion = 12;

/// The fields that both reports begin with.
template <class Report>
Report reportOn(const SESSION_INFO& session, int32_t mode) {
    Report report{.DeviceNAT = session.NatType,
                  .ClientNAT = static_cast<uint8_t>(getMyNat()),
                  .Mode = static_cast<int8_t>(mode)};
    fillField(report.DeviceUID, textOf(session.UID));
    copyBytes(report.DeviceAddress, bytesOf(session.remote));
    return report;
}

struct DistinctAddresses {
    std::span<sockaddr_in> slots;
    size_t count = 0;
};

void CopyNatWAN(void* info, const pelx_ip_addr& /*server*/, const sockaddr_in& wan) {
    auto& found = *static_cast<DistinctAddresses*>(info);
    const std::span<sockaddr_in> held = found.slots.first(found.count);
    const bool known = std::any_of(held.begin(), held.end(), [&](const sockaddr_in& address) {
        return std::memcmp(&address, &wan, sizeof wan) == 0;
    });
    if (!known && found.count < found.slots.size()) found.slots[found.count++] = wan;
}

CONNECT_RESULT2 resultReport(const SESSION_INFO& session, int32_t result, int32_t mode,
                             const pelx_ip_addr* relay) {
    auto report = reportOn<CONNECT_RESULT2>(session, mode);
    report.ClientOS = OS_TYPE_LINUX;
    report.ErrorCode = result;
    report.DevicePELXVersion = session.PELXVersion;
    report.ClientPELXVersion = kCoreVersion;
    report.ClientRandomID = session.sClientRandomID.nRandomID;
    report.PartialMACAddr = session.sClientRandomID.nPartialMACAddr;
    report.ConnectTimeMs = static_cast<uint32_t>(msSince(session.tConnectTime.tvConnectStart));

    copyLocalAddresses(report.ClientLanAddr);
    DistinctAddresses wan{report.ClientWanAddr};
    forEachNat(gNatTrack, CopyNatWAN, &wan);
    std::copy_n(session.aDeviceLanAddr, kMaxLanAddresses, report.DeviceLanAddr);
    std::copy_n(session.aDeviceWanAddr, kMaxWanAddresses, report.DeviceWanAddr);
    std::copy_n(session.aDeviceWanAddrParam, kMaxWanAddresses, report.DeviceWanAddrParam);
    if (relay != nullptr) report.RelayServerAddress = socketAddressOf(*relay);
    return report;
}

struct Recipient {
    ConnectionRef connection;  ///< Null when nobody is to be told.
    pelx_ip_addr address;
};

Recipient successRecipient(const SESSION_INFO& session) {
    if (session.eTCPConnectState == TCP_RELAY_CONN_SUCCESS &&
        session.cRelayServerProtocolVersion < kConnectResultVersion) {
        return {session.pRelayTcpConn, session.remoteTCPRelay};
    }
    if (session.nFirstRespondServerIndex < 0) return {};
    const SERVER_INFO& first = session.tServerInfo[session.nFirstRespondServerIndex];
    if (first.nVersion >= kConnectResultVersion || !first.UDPAddr.isSet()) return {};
    return {sharedConnection(), session.Mode == CONN_MODE_RLY_MODE ? session.remoteUDPRelay : first.UDPAddr};
}

}  // namespace

void SendConnectResult(const SESSION_INFO& session, int32_t result, int32_t mode, const pelx_ip_addr* relay,
                       bool tryTcp) {
    const CONNECT_RESULT2 report = resultReport(session, result, mode, relay);
    constexpr PELX_HEADER kHeader = makeHeader(MSG_CONNECT_RESULT, kClientToServer);
    for (const SERVER_INFO& server : session.tServerInfo) {
        if (server.nVersion < kConnectResultVersion) continue;
        if (tryTcp && server.pConn) {
            sendPacket(server.pConn, server.TcpAddr, kHeader, bytesOf(report));
        } else if (server.UDPAddr.isSet()) {
            sendShared(server.UDPAddr, kHeader, bytesOf(report));
        }
    }

    if (result < 0) {
        LOG_E(
            "@***[PELX_Connect]Failed SID[%d] Device[%d] Client[%d] Mode[%d] UID[%s] RandomID[%u] "
            "ClientOS[%d] ConnectTimeMs[%u] Error[%d]",
            session.nSIDMapped, report.DeviceNAT, report.ClientNAT, report.Mode, session.UID,
            report.ClientRandomID, report.ClientOS, report.ConnectTimeMs, result);
    } else {
        LOG_I(
            "@***[PELX_Connect]OK SID[%d] Device[%d] Client[%d] Mode[%d] UID[%s] RandomID[%u] "
            "ClientOS[%d] ConnectTimeMs[%u]",
            session.nSIDMapped, report.DeviceNAT, report.ClientNAT, report.Mode, session.UID,
            report.ClientRandomID, report.ClientOS, report.ConnectTimeMs);
    }
}

int32_t _PELX_SendConnectSuccess(TConnection* connection, const CONNECT_SUCCESS& body,
                                 const pelx_ip_addr& server) {
    return sendPacket(connection, server, makeHeader(MSG_CONNECT_SUCCESS, kClientToServer), bytesOf(body));
}

void SendConnectSuccess(const SESSION_INFO& session) {
    const Recipient recipient = successRecipient(session);
    if (!recipient.connection) return;
    const auto report = reportOn<CONNECT_SUCCESS>(session, session.Mode);
    _PELX_SendConnectSuccess(recipient.connection, report, recipient.address);
    LOG_I("@***[PELX_Connect]OK Device[%d] Client[%d] Mode[%d] UID[%s] RandomID[%u]", report.DeviceNAT,
          report.ClientNAT, report.Mode, session.UID, session.sClientRandomID.nRandomID);
}
