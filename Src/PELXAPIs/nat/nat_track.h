// Works out the kind of NAT in front of this node from the public address that each server sees it under.
// Any thread may call. The tracker's lock is a leaf: nothing else is taken under it.
#pragma once

#include "pelx/core/types.h"
#include "sync.h"
#include "wire/address.h"

namespace pelx {

inline constexpr int32_t kMaxNatRecords = 8;

}  // namespace pelx

/// One server's view of this node.
struct NatRecord {
    pelx_ip_addr server;
    sockaddr_in wan{};
};

struct NatTrack {
    pelx::Mutex record_lock;                  ///< Guards all the other fields.
    NatRecord records[pelx::kMaxNatRecords];  ///< A ring, whose first `count` slots are in use.
    int32_t count = 0;
    int32_t tail = 0;           ///< The slot that the next record takes.
    bool receiveOther = false;  ///< A packet came in from where we never sent.
    bool sameWan = false;       ///< Two servers saw the same address.
    sockaddr_in current_wan{};  ///< Of the last record added.
};

using NatIterateFunction = void (*)(void* info, const pelx_ip_addr& server, const sockaddr_in& wan);

PELX_BEGIN_EXPORTS

extern NatTrack gNatTrack;

/// At the start and stop of the core: both forget everything.
void initNatTrack(NatTrack& track);
void deinitNatTrack(NatTrack& track);

/// Forgets all but the current public address.
void clearNatRecord(NatTrack& track);

/// A server that now sees another address than before means a new mapping, and voids the older records.
void addNatRecord(NatTrack& track, const pelx_ip_addr& server, const sockaddr_in& wan);

void natReceiveFromOther(NatTrack& track);
_NAT_TYPE_E getNatType(NatTrack& track);

/// The function runs with the tracker locked.
void forEachNat(NatTrack& track, NatIterateFunction func, void* info);

/// This node's NAT type as it is reported to servers, peers and the application.
_NAT_TYPE_E getMyNat();

PELX_END_EXPORTS

namespace pelx {

inline sockaddr_in currentWan(NatTrack& track) {
    const Lock lock(track.record_lock);
    return track.current_wan;
}

}  // namespace pelx
