// The sender's side of FEC: gathers the data shards of the group being sent and, once its last data
// packet is in, computes the group's parity packets. Runs on the connection's sender thread.
#pragma once

#include <bitset>
#include <span>

#include "allocation.h"
#include "packet/records.h"
#include "pelx/av.h"

/// A parity packet as it follows its datagram head: 1072 bytes.
struct AVFECParityPacket {
    AVFECHead fec;      ///< {group, n + index, n, k}
    AVFrameHead frame;  ///< Type PACKET_FEC, nPayload 1044, all else zero.
    uint8_t shard[pelx::av::kFECShardBytes];
};
static_assert(pelx::av::kIsPacketRecord<AVFECParityPacket, 1072>);

/// One group at a time: packets are numbered into groups in the order they are first sent. The shard
/// and parity room outlives its groups and only grows, so that a steady stream allocates nothing.
struct AVFECEncodeGroup {
    bool open = false;
    uint16_t group = 0;
    uint8_t n = 0;
    uint8_t k = 0;
    std::bitset<256> held;
    int32_t heldCount = 0;
    pelx::Block<uint8_t> shards;  ///< n data shards of 1044 bytes: frame head, payload, zeros.
    size_t shardRoom = 0;         ///< Shards that `shards` can hold.
    pelx::Block<AVFECParityPacket> parity;
    size_t parityRoom = 0;
    uint8_t parityCount = 0;  ///< Packets in `parity`, once the group was encoded.
};

PELX_BEGIN_EXPORTS

/// Adds one data packet, whose FEC head and checksum are filled in, to its group (fec->nSerial of n).
/// 1 while the group is incomplete; 0 when it was encoded and its parity packets wait in the store; -30001
/// when encoding failed (a shape that changed within the group, a shard missing, no codec); AV_ER_MEM_INSUFF
/// for a position already held or a lack of memory. On a negative result the group is dropped.
int32_t avPutEncodeDataToFifo(AVFECEncodeGroup* store, const uint8_t* payload, int32_t size,
                              const AVFECHead* fec, const AVFrameHead* frame);

/// Changes nothing: a connection's redundancy follows its own FEC setting.
void avDefineFECEncodeRatio(int32_t avIndex);

PELX_END_EXPORTS

namespace pelx::av {

inline constexpr int32_t kFecGroupOpen = 1;
inline constexpr int32_t kFecEncodeFailed = -30001;

/// The parity packets of the group just encoded, until they are dropped.
std::span<const AVFECParityPacket> encodedParity(const AVFECEncodeGroup& store);

void dropEncodedParity(AVFECEncodeGroup& store);

}  // namespace pelx::av
