#include "servers/master_query.h"

#include <bitset>
#include <optional>

#include "core/core_log.h"
#include "core/running.h"
#include "core/settings.h"
#include "pelx/global.h"
#include "servers/master_resolver.h"
#include "servers/master_tcp.h"
#include "servers/server_ports.h"
#include "transport/send.h"

using namespace pelx;

namespace {

constexpr int32_t kMastersPerRound = 3;
constexpr int64_t kUdpRoundMs = 500;
constexpr int64_t kQueryMs = 5000;

/// One blocking query. It asks in the device's role whoever calls.
class Query {
public:
    Query(SESSION_INFO& session, bool overTcp)
        : session_(session), generation_(session.generation), overTcp_(overTcp) {}

    int32_t run() {
        for (;;) {
            const uint32_t seen = gProgress.notices();
            if (const std::optional<int32_t> result = step()) return *result;
            gProgress.waitForNotice(seen, overTcp_ ? end_ : std::min(end_, nextRound_));
        }
    }

private:
    std::optional<int32_t> step() {
        const Lock lock(gSessionLock);
        if (!coreRunning()) return PELX_ER_NOT_INITIALIZED;
        if (session_.generation != generation_) return PELX_ER_INVALID_SID;
        if (session_.bFlagNoTcpRelay) return PELX_ER_UID_REFUSED;
        if (stoppedOnItsOwn(session_)) return PELX_ER_CONNECT_IS_STOPPED;
        if (const int32_t index = _SearchServerListIndex(session_.UID); index >= 0) return index;
        if (end_.passed()) return PELX_ER_MASTER_NOT_RESPONDING;

        if (overTcp_) {
            askNewlyConnected();
        } else if (nextRound_.passed()) {
            queryNextMasters(session_, CHARA_PELX_DEVICE, "[QueryP2PServerList]");
            nextRound_ = Deadline::afterMs(kUdpRoundMs);
        }
        return std::nullopt;
    }

    void askNewlyConnected() {
        forEachMaster(session_, [this](size_t index, const MasterAddr& master) {
            TConnection* connection = masterConnection(session_, index);
            if (connection == nullptr || asked_[index]) return;
            LOG_D("[QueryP2PServerList] TCP to %s:%d", AddressText(master).c_str(),
                  withTcpPort(master, index).hostPort());
            asked_[index] = sendPELX_Query_Device(connection, {}, session_.UID, CHARA_PELX_DEVICE) > 0;
        });
    }

    SESSION_INFO& session_;
    const uint32_t generation_;
    const bool overTcp_;
    const Deadline end_ = Deadline::afterMs(kQueryMs);
    Deadline nextRound_ = Deadline::afterMs(0);
    std::bitset<kMaxMasters> asked_;
};

}  // namespace

int32_t _PELX_SendQuryDevice5(TConnection* connection, const pelx_ip_addr& master, const char* uid,
                              characterType_e role) {
    QUERY_DEVICE_INFO5 query{.DevInfoVer = kDeviceInfoVersion, .character = static_cast<uint8_t>(role)};
    fillField(query.UID, {uid, strnlen(uid, PELX_UID_LENGTH)});
    GetRealm(query.realm, sizeof query.realm);
    return sendPacket(connection, master, makeHeader(MSG_QUERY_DEVICE5, kToMaster), bytesOf(query));
}

int32_t sendPELX_Query_Device(TConnection* connection, const pelx_ip_addr& master, const char* uid,
                              characterType_e role) {
    return _PELX_SendQuryDevice5(connection, master, uid, role);
}

int32_t QueryP2PServerList(SESSION_INFO& session, bool usetcp) {
    const CoreCall call;
    if (!call) return PELX_ER_NOT_INITIALIZED;
    Query query(session, usetcp);
    {
        const Lock lock(gSessionLock);
        if (session.masters.status == NOT_RESOLVED) session.masters.table = gP2PMasterAddrv6;
        const int32_t known = _SearchServerListIndex(session.UID);
        LOG_D("[%s] idx_svr[%d]", __func__, known);
        if (known >= 0) return known;
        if (!usetcp && gbTcpRelayMode != 0) {
            LOG_D("[%s] on TCP relay mode", __func__);
            return PELX_ER_MASTER_NOT_RESPONDING;
        }
        pickFirstMaster(session);
    }
    return query.run();
}

namespace pelx {

void pickFirstMaster(SESSION_INFO& session) {
    const auto draw = static_cast<uint64_t>(qova_platform_GetTimeSec() + qova_platform_rand());
    session.query_device_master_index = static_cast<int32_t>(draw % kMaxMasters);
}

void queryNextMasters(SESSION_INFO& session, characterType_e role, const char* label) {
    const ConnectionRef shared = sharedConnection();
    int32_t sent = 0;
    for (int32_t seen = 0; seen < kMaxMasters && sent < kMastersPerRound; ++seen) {
        const int32_t index = session.query_device_master_index;
        session.query_device_master_index = (index + 1) % kMaxMasters;
        const MasterAddr& master = session.masters.table[static_cast<size_t>(index)];
        if (!isReachable(master)) continue;
        LOG_D("%s[%d] UDP to %s:%d", label, index, AddressText(master).c_str(), master.hostPort());
        sendPELX_Query_Device(shared, master, session.UID, role);
        ++sent;
    }
}

}  // namespace pelx
