// The receiver's side of FEC: the data and parity shards of the groups being received, and the
// rebuilding of a group's lost data packets. Runs on the connection's receive thread.
//
// A peer chooses the group numbers and shapes, so what it can make us hold is bounded: a group keeps
// the n and k of its first packet and refuses packets of another shape, and at most kMaxFecGroups
// groups and kMaxFecShards shards are held. When a new group needs room, the oldest one goes.
#pragma once

#include <bitset>

#include "allocation.h"
#include "bytes.h"
#include "packet/records.h"
#include "pelx/av.h"

namespace pelx::av {

inline constexpr size_t kMaxFecGroups = 32;  ///< The decode window keeps at most 20.
inline constexpr size_t kMaxFecShards = 1024;
inline constexpr int32_t kFecNotDecoded = 10001;

}  // namespace pelx::av

struct AVFECDecodeGroup {
    bool inUse = false;
    uint16_t group = 0;
    uint8_t n = 0;
    uint8_t k = 0;
    pelx::Block<uint8_t> shards[255];  ///< By serial: data 0 to n-1, parity n to n+k-1; 1044 bytes each.
    std::bitset<255> rebuilt;          ///< Placeholders that decoding filled.
    int32_t dataHeld = 0;
    int32_t parityHeld = 0;
};

struct AVFECDecodeGroups {
    AVFECDecodeGroup groups[pelx::av::kMaxFecGroups];
    size_t shardsHeld = 0;
};

PELX_BEGIN_EXPORTS

/// Stores one received packet of a group: for a data packet (packetType 3 to 8) its frame head and
/// payload, for a parity packet (packetType PACKET_FEC) its shard; zero-padded to 1044 bytes. A resent
/// data packet is stored under the type it was first sent as, and only while its group is the oldest
/// held. 0 when stored or ignored (k = 0, a position already held, a shape or position that disagrees
/// with the group or the packet's type); AV_ER_MEM_INSUFF when memory is short or the group is older than all
/// held ones while no room is left.
int32_t avPutdecodeDataToFifo(AVFECDecodeGroups* store, const uint8_t* bytes, int32_t size,
                              const AVFECHead* fec, uint8_t packetType);

/// Rebuilds the group's missing data packets. 0 when it did; 10001 when the group is not held, has all
/// its data, or has fewer parity shards than data shards missing; AV_ER_MEM_INSUFF when memory is short (the
/// group is then dropped).
int32_t avCheckDecode(AVFECDecodeGroups* store, uint16_t group);

PELX_END_EXPORTS

namespace pelx::av {

/// A data shard of a held group, and whether decoding rebuilt it; empty when not held.
Bytes fecDataShard(const AVFECDecodeGroups& store, uint16_t group, uint8_t serial, bool* rebuilt);

/// The n of a held group, or 0.
uint8_t fecDataCount(const AVFECDecodeGroups& store, uint16_t group);

void dropFecGroup(AVFECDecodeGroups& store, uint16_t group);

/// Forgets every group that comes before `group` in 16-bit order: the decode window.
void dropFecGroupsBefore(AVFECDecodeGroups& store, uint16_t group);

}  // namespace pelx::av
