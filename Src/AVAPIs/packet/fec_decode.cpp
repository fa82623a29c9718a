#include "packet/fec_decode.h"

#include <cstring>

#include "packet/reed_solomon.h"
#include "packet/sequence.h"
#include "qova_log.h"

namespace {

using namespace pelx::av;

constexpr pelx::LogSource kLog{MODULE_AV, "AV"};

AVFECDecodeGroup* findGroup(AVFECDecodeGroups& store, uint16_t group) {
    for (AVFECDecodeGroup& held : store.groups) {
        if (held.inUse && held.group == group) return &held;
    }
    return nullptr;
}

void clearGroup(AVFECDecodeGroups& store, AVFECDecodeGroup& held) {
    for (pelx::Block<uint8_t>& shard : held.shards) {
        if (shard) --store.shardsHeld;
        shard.reset();
    }
    held.rebuilt.reset();
    held.dataHeld = 0;
    held.parityHeld = 0;
    held.inUse = false;
}

/// The held group that comes first in 16-bit order, but `keep`.
AVFECDecodeGroup* oldestGroup(AVFECDecodeGroups& store, const AVFECDecodeGroup* keep) {
    AVFECDecodeGroup* oldest = nullptr;
    for (AVFECDecodeGroup& held : store.groups) {
        if (!held.inUse || &held == keep) continue;
        if (oldest == nullptr || compareUint16(held.group, oldest->group) < 0) oldest = &held;
    }
    return oldest;
}

/// Frees a shard and, for a packet of a new group, a slot, by dropping older groups. False when the
/// packet's group is itself older than everything that could make room.
bool makeRoom(AVFECDecodeGroups& store, uint16_t group, const AVFECDecodeGroup* existing) {
    auto isFull = [&] {
        if (store.shardsHeld >= kMaxFecShards) return true;
        if (existing != nullptr) return false;
        for (const AVFECDecodeGroup& held : store.groups) {
            if (!held.inUse) return false;
        }
        return true;
    };
    while (isFull()) {
        AVFECDecodeGroup* oldest = oldestGroup(store, existing);
        if (oldest == nullptr || compareUint16(group, oldest->group) < 0) return false;
        clearGroup(store, *oldest);
    }
    return true;
}

AVFECDecodeGroup* freeSlot(AVFECDecodeGroups& store) {
    for (AVFECDecodeGroup& held : store.groups) {
        if (!held.inUse) return &held;
    }
    return nullptr;
}

/// Serial, shape, type and size agree, so that a group never mixes shapes nor overflows a shard.
bool isStorable(const AVFECHead& fec, uint8_t packetType, int32_t size) {
    const size_t shards = size_t{fec.nFECnValue} + fec.nFECkValue;
    if (fec.nFECnValue < 1 || shards > 255 || fec.nSerial >= shards) return false;
    if (size <= 0 || static_cast<size_t>(size) > kFECShardBytes) return false;
    if (packetType == PACKET_FEC) return fec.nSerial >= fec.nFECnValue;
    return isDataType(packetType) && fec.nSerial < fec.nFECnValue &&
           static_cast<size_t>(size) >= sizeof(AVFrameHead);
}

/// A resent packet joins its group only while that group is the oldest that holds data.
bool isResendTooLate(AVFECDecodeGroups& store, uint16_t group) {
    for (const AVFECDecodeGroup& held : store.groups) {
        if (held.inUse && held.dataHeld > 0 && compareUint16(held.group, group) < 0) return true;
    }
    return false;
}

int32_t avAllocMemorytoLossData(AVFECDecodeGroups& store, AVFECDecodeGroup& held) {
    for (int32_t serial = 0; serial < held.n; ++serial) {
        if (held.shards[serial]) continue;
        held.shards[serial] = pelx::makeBlock<uint8_t>(kFECShardBytes);
        if (!held.shards[serial]) {
            LOG_E("avAllocMemorytoLossData qova_packet_Alloc error");
            clearGroup(store, held);
            return AV_ER_MEM_INSUFF;
        }
        ++store.shardsHeld;
        held.rebuilt.set(static_cast<size_t>(serial));
    }
    return 0;
}

int32_t AVAPI_FEC_Decode(AVFECDecodeGroups& store, AVFECDecodeGroup& held, int32_t missing) {
    reed_solomon* const codec = codecForShape(held.n, held.k);
    if (codec == nullptr) {
        clearGroup(store, held);
        return AV_ER_MEM_INSUFF;
    }
    uint8_t* data[255];
    uint8_t* parity[255];
    uint32_t parityNos[255];
    uint32_t erased[255];
    int32_t found = 0;
    int32_t lost = 0;
    for (int32_t serial = 0; serial < held.n; ++serial) {
        data[serial] = held.shards[serial].get();
        if (held.rebuilt[static_cast<size_t>(serial)]) erased[lost++] = static_cast<uint32_t>(serial);
    }
    for (int32_t serial = held.n; serial < held.n + held.k && found < missing; ++serial) {
        if (!held.shards[serial]) continue;
        parity[found] = held.shards[serial].get();
        parityNos[found++] = static_cast<uint32_t>(serial - held.n);
    }
    if (reed_solomon_decode(codec, data, kFECShardBytes, parity, parityNos, erased, lost) != 0) {
        clearGroup(store, held);
        return kFecNotDecoded;
    }
    return 0;
}

}  // namespace

int32_t avPutdecodeDataToFifo(AVFECDecodeGroups* store, const uint8_t* bytes, int32_t size,
                              const AVFECHead* fec, uint8_t packetType) {
    if (fec->nFECkValue == 0 || !isStorable(*fec, packetType, size)) return 0;
    const bool resent = isResendType(packetType);
    if (resent && isResendTooLate(*store, fec->nFECGroup)) return AV_ER_MEM_INSUFF;

    AVFECDecodeGroup* held = findGroup(*store, fec->nFECGroup);
    if (held != nullptr &&
        (held->n != fec->nFECnValue || held->k != fec->nFECkValue || held->shards[fec->nSerial])) {
        return 0;
    }
    if (!makeRoom(*store, fec->nFECGroup, held)) return AV_ER_MEM_INSUFF;
    if (held == nullptr) {
        held = freeSlot(*store);
        *held = {};  // cannot be null: makeRoom left a slot
        held->inUse = true;
        held->group = fec->nFECGroup;
        held->n = fec->nFECnValue;
        held->k = fec->nFECkValue;
    }
    pelx::Block<uint8_t>& shard = held->shards[fec->nSerial];
    shard = pelx::makeBlock<uint8_t>(kFECShardBytes);
    if (!shard) {
        LOG_E("avPutdecodeDataToFifo qova_packet_Alloc error");
        clearGroup(*store, *held);
        return AV_ER_MEM_INSUFF;
    }
    ++store->shardsHeld;
    std::memcpy(shard.get(), bytes, static_cast<size_t>(size));
    if (resent) --shard[0];  // back to the type it was encoded as
    if (packetType == PACKET_FEC) {
        ++held->parityHeld;
    } else {
        ++held->dataHeld;
    }
    return 0;
}

int32_t avCheckDecode(AVFECDecodeGroups* store, uint16_t group) {
    AVFECDecodeGroup* held = findGroup(*store, group);
    if (held == nullptr || held->dataHeld == 0 || held->parityHeld == 0) return kFecNotDecoded;
    const int32_t missing = held->n - held->dataHeld;
    if (missing == 0 || held->parityHeld < missing) return kFecNotDecoded;
    if (const int32_t placed = avAllocMemorytoLossData(*store, *held); placed != 0) return placed;
    return AVAPI_FEC_Decode(*store, *held, missing);
}

namespace pelx::av {

Bytes fecDataShard(const AVFECDecodeGroups& store, uint16_t group, uint8_t serial, bool* rebuilt) {
    for (const AVFECDecodeGroup& held : store.groups) {
        if (!held.inUse || held.group != group || serial >= held.n || !held.shards[serial]) continue;
        if (rebuilt != nullptr) *rebuilt = held.rebuilt[serial];
        return bytesAt(held.shards[serial].get(), kFECShardBytes);
    }
    return {};
}

uint8_t fecDataCount(const AVFECDecodeGroups& store, uint16_t group) {
    for (const AVFECDecodeGroup& held : store.groups) {
        if (held.inUse && held.group == group) return held.n;
    }
    return 0;
}

void dropFecGroup(AVFECDecodeGroups& store, uint16_t group) {
    if (AVFECDecodeGroup* held = findGroup(store, group)) clearGroup(store, *held);
}

void dropFecGroupsBefore(AVFECDecodeGroups& store, uint16_t group) {
    for (AVFECDecodeGroup& held : store.groups) {
        if (held.inUse && compareUint16(held.group, group) < 0) clearGroup(store, held);
    }
}

}  // namespace pelx::av
