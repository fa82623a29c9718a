/*
 * Gathers the data packets of one FEC group into zero-padded shards and computes the parity
 * packets once the packet with serial n - 1 comes in. avPutEncodeDataToFifo checks the shape,
 * opens or continues the group, copies the packet in and, on that last serial, fills the parity
 * heads and runs the codec over the shards. The caller then reads the result through
 * encodedParity, until it is dropped or another group starts. All state between calls lives in the
 * caller's store, and nothing here locks it.
 */
#include "packet/fec_encode.h"

#include <cstring>

#include "packet/reed_solomon.h"
#include "qova_log.h"

namespace {

using namespace pelx::av;

constexpr pelx::LogSource kLog{MODULE_AV, "AV"};

// Both blocks keep their memory for the next group; only the bookkeeping is reset.
void dropGroup(AVFECEncodeGroup& store) {
    store.open = false;
    store.held.reset();
    store.heldCount = 0;
    dropEncodedParity(store);
}

/// Room for `count` elements in `block`, kept from earlier groups when it is large enough.
template <class T>
bool makeRoom(pelx::Block<T>& block, size_t& room, size_t count) {
    if (block && room >= count) return true;
    block = pelx::makeBlock<T>(count);
    // A failed allocation leaves room at 0, so the next call tries again. Growing does not carry
    // over the old contents.
    room = block ? count : 0;
    return static_cast<bool>(block);
}

// n + k stops at 255, the most shards that a codec accepts: 200 + 55 passes, 200 + 56 does not. A
// packet with k = 0 is refused too, so it must not be sent through here.
bool isValidShape(const AVFECHead& fec) {
    return fec.nFECnValue >= 1 && fec.nFECkValue >= 1 && size_t{fec.nFECnValue} + fec.nFECkValue <= 255 &&
           fec.nSerial < fec.nFECnValue;
}

/// Starts the packet's group, or says whether it belongs to the one open.
int32_t openGroup(AVFECEncodeGroup& store, const AVFECHead& fec) {
    if (store.open && store.group == fec.nFECGroup) {
        return store.n == fec.nFECnValue && store.k == fec.nFECkValue ? 0 : kFecEncodeFailed;
    }
    dropGroup(store);  // a group left incomplete never will be
    // Counted in bytes: n = 10 asks for 10440.
    if (!makeRoom(store.shards, store.shardRoom, size_t{fec.nFECnValue} * kFECShardBytes)) {
        LOG_E("avPutEncodeDataToFifo qova_packet_Alloc error");
        return AV_ER_MEM_INSUFF;
    }
    store.open = true;
    store.group = fec.nFECGroup;
    store.n = fec.nFECnValue;
    store.k = fec.nFECkValue;
    return 0;
}

int32_t initial_FEC_RedundBlockFIFO(AVFECEncodeGroup& store) {
    if (!makeRoom(store.parity, store.parityRoom, store.k)) {
        LOG_E("initial_FEC_RedundBlock qova_packet_Alloc error");
        return AV_ER_MEM_INSUFF;
    }
    // Parity serials follow the data: n = 10 and k = 3 give 10, 11 and 12. Fields not named are
    // zeroed by the assignment; the shard itself is left alone, since encoding overwrites all of
    // it.
    for (uint8_t j = 0; j < store.k; ++j) {
        store.parity[j].fec = {.nFECGroup = store.group,
                               .nSerial = static_cast<uint8_t>(store.n + j),
                               .nFECnValue = store.n,
                               .nFECkValue = store.k};
        store.parity[j].frame = {.nPacketType = PACKET_FEC,
                                 .nPayload = static_cast<uint16_t>(kFECShardBytes)};
    }
    return 0;
}

int32_t AVAPI_FEC_Encode(AVFECEncodeGroup& store) {
    // Finds gaps: with n = 4 and serials 0, 1 and 3 received, heldCount is 3 and the group fails.
    if (store.heldCount != store.n || !store.parity) return kFecEncodeFailed;
    reed_solomon* const codec = codecForShape(store.n, store.k);
    if (codec == nullptr) return kFecEncodeFailed;
    uint8_t* data[255];
    uint8_t* parity[255];
    for (int32_t i = 0; i < store.n; ++i) data[i] = &store.shards[static_cast<size_t>(i) * kFECShardBytes];
    for (int32_t j = 0; j < store.k; ++j) parity[j] = store.parity[j].shard;
    reed_solomon_encode(codec, data, parity, kFECShardBytes);
    // Set last, so that encodedParity stays empty until the shards are computed.
    store.parityCount = store.k;
    return 0;
}

}  // namespace

int32_t avPutEncodeDataToFifo(AVFECEncodeGroup* store, const uint8_t* payload, int32_t size,
                              const AVFECHead* fec, const AVFrameHead* frame) {
    if (!isValidShape(*fec) || size < 0 || static_cast<size_t>(size) > kMaxAVPayload) {
        dropGroup(*store);
        return kFecEncodeFailed;
    }
    if (const int32_t opened = openGroup(*store, *fec); opened != 0) {
        dropGroup(*store);
        return opened;
    }
    // A repeat must not be counted: with n = 3, serials 0, 0 and 2 would reach a count of 3 with
    // shard 1 never written.
    if (store->held[fec->nSerial]) {
        LOG_E("avPutEncodeDataToFifo qova_packet_FifoPutByPassSameBlock error");
        dropGroup(*store);
        return AV_ER_MEM_INSUFF;
    }
    uint8_t* shard = &store->shards[size_t{fec->nSerial} * kFECShardBytes];
    // The frame head is encoded along with the payload, so a rebuilt shard also brings back
    // nPayload, which tells the payload from the padding.
    std::memcpy(shard, frame, sizeof(AVFrameHead));
    if (size > 0) std::memcpy(shard + sizeof(AVFrameHead), payload, static_cast<size_t>(size));
    const size_t used = sizeof(AVFrameHead) + static_cast<size_t>(size);
    std::memset(shard + used, 0, kFECShardBytes - used);  // the room held an earlier group's shard
    store->held.set(fec->nSerial);
    ++store->heldCount;
    // The serial, not the count, ends the group, so packet n - 1 has to be put in last.
    if (fec->nSerial + 1 < fec->nFECnValue) return kFecGroupOpen;

    int32_t result = initial_FEC_RedundBlockFIFO(*store);
    if (result == 0) result = AVAPI_FEC_Encode(*store);
    store->open = false;
    store->held.reset();
    store->heldCount = 0;
    if (result != 0) dropEncodedParity(*store);
    return result;
}

namespace pelx::av {

// The span points into the store's own block, so it must not be used after the next group has been
// encoded there.
std::span<const AVFECParityPacket> encodedParity(const AVFECEncodeGroup& store) {
    return {store.parity.get(), store.parityCount};
}

void dropEncodedParity(AVFECEncodeGroup& store) {
    store.parityCount = 0;
}

}  // namespace pelx::av

void avDefineFECEncodeRatio(int32_t /*avIndex*/) {}
