// The checksum that guards a packet rebuilt by FEC decoding: a byte sum over its frame head and payload,
// carried in the head's reserved bytes. Pure functions, any thread.
#pragma once

#include <cstdint>

#include "bytes.h"
#include "packet/records.h"
#include "pelx/export.h"

PELX_BEGIN_EXPORTS

/// Zeroes the head's reserved bytes, sums the size payload bytes and the 20 head bytes into 16 bits,
/// stores the sum there (low byte first) and returns it.
uint16_t avCalculate_checksum(AVFrameHead* head, const uint8_t* payload, int32_t size);

PELX_END_EXPORTS

namespace pelx::av {

/// The frame head and payload held in a shard that decoding rebuilt, when its payload size is 1 to
/// 1024 and its checksum holds. Otherwise the group it came from is not to be trusted.
bool readRebuiltPacket(Bytes shard, AVFrameHead& head, Bytes& payload);

}  // namespace pelx::av
