#include "handshake/punch_to.h"

#include "connect/connect_option.h"
#include "core/core_log.h"
#include "core/local_network.h"
#include "core/settings.h"
#include "device/device_identity.h"
#include "device/register.h"
#include "handshake/knock_senders.h"
#include "handshake/try_port_task.h"
#include "nat/nat_track.h"
#include "servers/server_ports.h"
#include "session/half_open.h"
#include "session/recent_ids.h"
#include "session/send_path.h"
#include "transport/sockets.h"

using namespace pelx;

namespace {

constexpr int32_t kVersionWithRandomId = 2;
constexpr int32_t kVersionWithMoreAddresses = 3;

bool contains(std::span<const sockaddr_in> list, const sockaddr_in& address) {
    return std::any_of(list.begin(), list.end(),
                       [&](const sockaddr_in& entry) { return addressOf(entry) == addressOf(address); });
}

/// The peer's distinct public addresses, the one that the server saw first.
class TryList {
public:
    explicit TryList(const PUNCH3_TO& punch) {
        add(punch.WanAddr);
        for (const sockaddr_in& address : punch.WanAddr2) {
            if (address.sin_addr.s_addr == 0) break;
            add(address);
        }
    }

    std::span<const sockaddr_in> addresses() const { return {addresses_, count_}; }

private:
    void add(const sockaddr_in& address) {
        if (count_ < kMaxWanAddresses && !contains(addresses(), address)) addresses_[count_++] = address;
    }

    sockaddr_in addresses_[kMaxWanAddresses]{};
    size_t count_ = 0;
};

/// What version 2 may have behind its body is not ours to read.
PUNCH3_TO readPunch(int32_t version, const Received& packet) {
    const size_t size = version == kVersionWithMoreAddresses ? sizeof(PUNCH3_TO) : sizeof(PUNCH2_TO);
    return ByteReader(ByteReader(packet.body).take(size)).readPadded<PUNCH3_TO>();
}

void keepDeviceAddresses(SESSION_INFO& client, const PUNCH3_TO& punch, int32_t version) {
    const TryList tryList(punch);
    std::fill_n(client.aDeviceWanAddr, kMaxWanAddresses, sockaddr_in{});
    std::copy(tryList.addresses().begin(), tryList.addresses().end(), client.aDeviceWanAddr);
    std::copy_n(punch.LanAddr, kMaxLanAddresses, client.aDeviceLanAddr);
    if (version == kVersionWithMoreAddresses) {
        std::copy_n(punch.WanAddr2Param, kMaxWanAddresses, client.aDeviceWanAddrParam);
    }
}

/// Whether the session goes on to knock at the addresses in the punch-to.
bool takesPunch(SESSION_INFO& session, const PUNCH3_TO& punch, int32_t version) {
    if (session.hasKnockedThrough() && session.remoteP2P.isSet()) {
        _PELX_Send_Knock(session.remoteP2P, Knocker::of(session, kParallelPathVersion), false);
        LOG_D(
            "[P2P PUNCH TO 2]: The client/device got R or RR already,but the device/client might not get R "
            "or "
            "RR. Sending konk again.\n");
        LOG_FAILED_CALL(-TERROR_EAGAIN);
        return false;
    }
    if (session.bFlag == kSlotConnected) return true;
    if (session.gaveUpPunching()) {
        LOG_D("[P2P PUNCH TO 2]: p2p connect state is skip or timeout.");
        LOG_FAILED_CALL(-TERROR_ETIMEDOUT);
        return false;
    }
    if (session.isDevice()) {
        LOG_D("[P2P PUNCH TO 2]: This is a created device session [%d].", session.nSIDMapped);
        session.NatType = static_cast<uint8_t>(punch.ClientNAT);
    } else {
        LOG_D("[P2P PUNCH TO 2]: This is a client session [%d]", session.nSIDMapped);
        _ResponseTimeTest(session);
        keepDeviceAddresses(session, punch, version);
        session.bFlagGotPunchInfo = true;
    }
    return true;
}

PRE_SESSION_INFO* openHalfOpen(const PUNCH3_TO& punch) {
    const ClientRandomID id = longRandomId(punch);
    // A late punch-to must not open a twin of a session that has ended, but that the application still holds.
    if (!isOwnUid(punch.UID) || __Search_SessionByClientRandomID(id, SEARCH_NO_STATE) != nullptr) {
        LOG_FAILED_CALL(-TERROR_EINVAL);
        return nullptr;
    }
    LOG_D("[P2P PUNCH TO 2]: Creating a new session for device.");
    const TakenHalfOpen taken = takeHalfOpen(id);
    if (taken.tableFull) {
        LOG_W("[P2P PUNCH TO 2]: MSG = MSG_P2P_PUNCH_TO2, exceed max preSession");
        LOG_FAILED_CALL(-TERROR_EXFULL);
        return nullptr;
    }
    PRE_SESSION_INFO* record = taken.record;
    // A task that could not be created has been logged as such.
    if (record == nullptr) return nullptr;
    record->nConntPathVersion = kParallelPathVersion;
    record->NatType = static_cast<uint8_t>(punch.ClientNAT);
    storeUid(record->UID, punch.UID);
    return record;
}

/// The record that is to knock, or null.
PRE_SESSION_INFO* recordFor(const PUNCH3_TO& punch, int32_t version) {
    const ClientRandomID id = longRandomId(punch);
    if (SESSION_INFO* session = liveSession(id))
        return takesPunch(*session, punch, version) ? session : nullptr;

    PRE_SESSION_INFO* record = __Search_PreSessionByClientRandomID(id, SEARCH_ON_CONNECTING);
    if (record == nullptr) return openHalfOpen(punch);
    LOG_D("[P2P PUNCH TO 2]: This is a created device preSession [%d].",
          static_cast<int>(record - gPreSessionInfo));
    record->NatType = static_cast<uint8_t>(punch.ClientNAT);
    return record;
}

void logTargets(const PUNCH3_TO& punch, int32_t version, bool isDevice) {
    LOG_D("  [MSG_P2P_PUNCH_TO%d] Target WAN IP:Port = %s : %d", version, AddressText(punch.WanAddr).c_str(),
          ntohs(punch.WanAddr.sin_port));
    LOG_D("  [MSG_P2P_PUNCH_TO%d] Target LAN IP:Port = %s : %d", version,
          AddressText(punch.LanAddr[0]).c_str(), ntohs(punch.LanAddr[0].sin_port));
    if (isDevice) {
        LOG_D("  [MSG_P2P_PUNCH_TO%d] MyNAT %u   ClientNAT %u", version, getMyNat(), punch.ClientNAT);
    } else {
        LOG_D("  [MSG_P2P_PUNCH_TO%d] MyNAT %u   DeviceNAT %u ", version, getMyNat(), punch.DeviceNAT);
    }
}

/// Starts port prediction between a port-restricted and a symmetric NAT, where plain knocks cannot meet.
/// False when its task cannot be made, and then nothing is knocked either.
bool predictPorts(const PRE_SESSION_INFO& record, const PUNCH3_TO& punch) {
    if (gsConnectOption.IsLowConnectionBandwidth) return true;
    const uint32_t own = getMyNat();
    const uint32_t peer = record.isDevice() ? punch.ClientNAT : punch.DeviceNAT;
    if (own + peer != NAT_PORT_RESTRICTED + NAT_SYMMETRIC) return true;

    LOG_D(record.isDevice() ? "[Device] Detect NAT type 5: Start try port!"
                            : "[Client] Detect NAT type 5: Start try port!");
    const TryList tryList(punch);
    const DeviceIdentity identity = record.isDevice() ? deviceIdentity() : DeviceIdentity{};
    PELX_TryPortAddNode(gTryPortInterface, &record.sClientRandomID, record.isDevice(), own,
                        tryList.addresses().data(), static_cast<int32_t>(tryList.addresses().size()),
                        record.isDevice() ? identity.uid : punch.UID,
                        record.isDevice() ? 0 : record.nPELXPort);
    return startTryPortTask();
}

/// Only a connect writes the shared socket's port into the local addresses, so it is compared apart.
bool isOwnSocket(const sockaddr_in& address) {
    if (ntohs(address.sin_port) != gP2PLocalUdpPort) return false;
    const LocalNetworkInfo local = localNetwork();
    return std::any_of(local.addresses().begin(), local.addresses().end(), [&](const sockaddr_in& own) {
        return own.sin_addr.s_addr == address.sin_addr.s_addr;
    });
}

void knockOnLan(const sockaddr_in& peer, const Knocker& knocker) {
    if (gnLANConnectionTimeout == 0 || peer.sin_port == 0) return;
    // Two homes may well use the same address and port. Knocks do not tell the sender's role, so we would
    // answer our own, and connect to ourselves.
    if (isOwnSocket(peer)) return;
    _PELX_Send_Knock(addressOf(peer), knocker, false);
    LOG_D("  [MSG_P2P_PUNCH_TO2] _PELX_Send_Knock  %s:%d", AddressText(peer).c_str(), ntohs(peer.sin_port));
}

/// Shows the server how our NAT maps a new destination, from which it guesses the port towards the client.
void registerAtExtendedPort(const pelx_ip_addr& server) {
    const pelx_ip_addr extended = nextExtendedPort(server);
    _PELX_SendDeviceRegister(sharedConnection(), extended, MSG_DEVICE_REGISTER_ALIVE);
    LOG_D("  [MSG_P2P_PUNCH_TO2] MSG_DEVICE_REGISTER(Alive) to %s : %d", AddressText(extended).c_str(),
          extended.hostPort());
}

void takeOldPunch(SESSION_INFO& session) {
    if (session.isDevice()) {
        LOG_D("[P2P PUNCH TO 1]: This is a created device session [%d].", session.nSIDMapped);
        return;
    }
    LOG_D("[P2P PUNCH TO 1]: This is a client session [%d]", session.nSIDMapped);
    _ResponseTimeTest(session);
    session.bFlagGotPunchInfo = true;
    session.shortenRandomId();
}

}  // namespace

void PELX_Handler_MSG_P2P_PUNCH_TO2(int32_t nVersion, const Received& packet) {
    const PUNCH3_TO punch = readPunch(nVersion, packet);
    if (CheckRecentClosedClientRandomID(longRandomId(punch))) {
        LOG_W("@  [_PELX_thread_UDPrecv] MSG = MSG_P2P_PUNCH_TO2 found closed random id");
        return;
    }
    const PRE_SESSION_INFO* record = recordFor(punch, nVersion);
    if (record == nullptr) return;
    logTargets(punch, nVersion, record->isDevice());
    if (!predictPorts(*record, punch)) return;

    const Knocker knocker = Knocker::of(*record, kParallelPathVersion);
    _PELX_Send_Knock(addressOf(punch.WanAddr), knocker, false);
    knockOnLan(punch.LanAddr[0], knocker);
    if (record->isDevice() && !gsConnectOption.IsLowConnectionBandwidth)
        registerAtExtendedPort(packet.source);
}

void PELX_Handler_MSG_P2P_PUNCH_TO1(const Received& packet) {
    const auto punch = packet.as<PUNCH_TO>();
    LOG_D("  [_PELX_thread_UDPrecv] MSG = MSG_P2P_PUNCH_TO1, from %s : %d", packet.ip, packet.hostPort());
    LOG_D("  [MSG_P2P_PUNCH_TO1] Target WAN IP:Port = %s : %d, UID[%.20s]",
          AddressText(punch.WanAddr).c_str(), ntohs(punch.WanAddr.sin_port), punch.UID);

    Knocker knocker{.uid = punch.UID, .version = kShortFormVersion, .isDevice = true};
    if (SESSION_INFO* session = __Search_OnConnectSessionByUID(punch.UID)) {
        takeOldPunch(*session);
        knocker = Knocker::of(*session, kShortFormVersion);
        knocker.port = 0;
    } else if (!isOwnUid(punch.UID)) {
        LOG_W("[P2P PUNCH TO 1]: The incoming UID [%.20s] is not vaild.", punch.UID);
        LOG_FAILED_CALL(-TERROR_EINVAL);
        return;
    }
    _PELX_Send_Knock(addressOf(punch.WanAddr), knocker, false);
    if (knocker.isDevice) registerAtExtendedPort(packet.source);
}

void PELX_Handler_MSG_P2P_PUNCH_TO(const Received& packet) {
    const ControlLock lock;
    if (packet.holds<PUNCH3_TO>()) {
        PELX_Handler_MSG_P2P_PUNCH_TO2(kVersionWithMoreAddresses, packet);
    } else if (packet.holds<PUNCH2_TO>()) {
        PELX_Handler_MSG_P2P_PUNCH_TO2(kVersionWithRandomId, packet);
    } else {
        PELX_Handler_MSG_P2P_PUNCH_TO1(packet);
    }
}
