#include "nat/nat_track.h"

#include <algorithm>
#include <cstring>
#include <span>

#include "device/login_state.h"
#include "qova_log.h"

using pelx::Lock;

NatTrack gNatTrack;

namespace {

constexpr pelx::LogSource kLog{MODULE_PELX, "NatTrack"};

std::span<const NatRecord> recordsOf(const NatTrack& track) {
    return {track.records, static_cast<size_t>(track.count)};
}

bool sameAddress(const sockaddr_in& a, const sockaddr_in& b) {
    return std::memcmp(&a, &b, sizeof a) == 0;
}

const NatRecord* recordFrom(const NatTrack& track, const pelx_ip_addr& server) {
    for (const NatRecord& record : recordsOf(track)) {
        if (record.server == server) return &record;
    }
    return nullptr;
}

/// False when the tracker had this record already.
bool store(NatTrack& track, const NatRecord& added) {
    const Lock lock(track.record_lock);
    if (const NatRecord* known = recordFrom(track, added.server)) {
        if (sameAddress(known->wan, added.wan)) return false;
        LOG_W("WAN addr changed!!");
        clearNatRecord(track);
    }
    for (const NatRecord& other : recordsOf(track)) {
        if (sameAddress(other.wan, added.wan)) track.sameWan = true;
    }
    track.records[track.tail] = added;
    track.tail = (track.tail + 1) % pelx::kMaxNatRecords;
    track.count = std::min(track.count + 1, pelx::kMaxNatRecords);
    track.current_wan = added.wan;
    return true;
}

}  // namespace

void initNatTrack(NatTrack& track) {
    const Lock lock(track.record_lock);
    clearNatRecord(track);
    track.current_wan = {};
}

void deinitNatTrack(NatTrack& track) {
    initNatTrack(track);
}

void clearNatRecord(NatTrack& track) {
    LOG_D("%s", __func__);
    const Lock lock(track.record_lock);
    track.count = 0;
    track.tail = 0;
    track.receiveOther = false;
    track.sameWan = false;
}

void addNatRecord(NatTrack& track, const pelx_ip_addr& server, const sockaddr_in& wan) {
    if (!store(track, {server, wan})) return;
    LOG_D("New nat record: %s %d sees %s %d", pelx::AddressText(server).c_str(), server.hostPort(),
          pelx::AddressText(wan).c_str(), ntohs(wan.sin_port));
}

void natReceiveFromOther(NatTrack& track) {
    const Lock lock(track.record_lock);
    track.receiveOther = true;
}

_NAT_TYPE_E getNatType(NatTrack& track) {
    const Lock lock(track.record_lock);
    if (track.receiveOther) return NAT_IP_RESTRICTED;
    if (track.count < 2) return NAT_UNKNOWN;
    return track.sameWan ? NAT_PORT_RESTRICTED : NAT_SYMMETRIC;
}

void forEachNat(NatTrack& track, NatIterateFunction func, void* info) {
    const Lock lock(track.record_lock);
    for (const NatRecord& record : recordsOf(track)) func(info, record.server, record.wan);
}

_NAT_TYPE_E getMyNat() {
    return pelx::deviceIsTcpOnly() ? TCP_USE_ONLY : getNatType(gNatTrack);
}
