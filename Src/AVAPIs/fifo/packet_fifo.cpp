// The packet FIFO's named functions over the shared operations, and what only this family has: walks by
// the caller and the acknowledgement of the AV send queue.
#include "fifo/packet_fifo.h"

#include <cstring>
#include <new>

#include "allocation.h"
#include "fifo/fifo_family.h"

namespace {

struct PacketTraits {
    using Fifo = packet_fifo_t;
    using Entry = packet_t;

    static bool isTree(const Fifo& fifo) { return fifo.treeType == PACKET_BINARY_TREE; }
    /// Acknowledged bytes have left i_size already, so taking their entry out later leaves it as it is.
    static uint32_t heldBytes(const Entry* entry) { return entry->acked ? 0 : entry->i_buffer; }
    static void release(Entry* entry) { qova_packet_Release(entry); }
};

using Packets = pelx::fifo::Family<PacketTraits>;
using Duplicates = Packets::Duplicates;
using pelx::fifo::FifoGuard;

/// The packet number of a send-queue entry, when its head is long enough to carry one.
bool packetNoOf(const packet_t& entry, uint16_t* packetNo) {
    constexpr uint16_t kEnd = pelx::fifo::kSendHeadPacketNoAt + sizeof(uint16_t);
    if (entry.p_header == nullptr || entry.i_headSize < kEnd) return false;
    std::memcpy(packetNo, entry.p_header + pelx::fifo::kSendHeadPacketNoAt, sizeof(uint16_t));
    return true;
}

bool isList(const packet_fifo_t* fifo) {
    return fifo != nullptr && !PacketTraits::isTree(*fifo);
}

}  // namespace

packet_t* qova_packet_Alloc(const void* data, uint32_t dataSize, const void* head, uint16_t headSize,
                            uint32_t padding) {
    const uint64_t bytes = uint64_t{headSize} + dataSize + padding;
    if (bytes > UINT32_MAX - sizeof(packet_t)) return nullptr;
    void* memory = pelx::allocate(sizeof(packet_t) + bytes);
    if (memory == nullptr) return nullptr;
    auto* entry = new (memory) packet_t{};
    auto* buffer = reinterpret_cast<uint8_t*>(entry + 1);
    std::memset(buffer, 0, bytes);
    if (head != nullptr && headSize > 0) {
        std::memcpy(buffer, head, headSize);
        entry->p_header = buffer;
        entry->i_headSize = headSize;
    }
    if (data != nullptr && dataSize > 0) {
        entry->p_buffer = buffer + entry->i_headSize;
        std::memcpy(entry->p_buffer, data, dataSize);
        entry->i_buffer = dataSize;
    }
    return entry;
}

void qova_packet_Release(packet_t* entry) {
    qova_platform_free(entry);
}

packet_fifo_t* qova_packet_FifoNew(uint16_t treeType) {
    auto* fifo = static_cast<packet_fifo_t*>(qova_platform_calloc(1, sizeof(packet_fifo_t)));
    if (fifo == nullptr) {
        std::fputs("qova_packet_FifoNew malloc err\n", stdout);
        return nullptr;
    }
    qova_platform_mutex_init(&fifo->lock);
    fifo->treeType = treeType;
    return fifo;
}

void qova_packet_FifoRelease(packet_fifo_t* fifo) {
    if (fifo == nullptr) return;
    qova_packet_FifoEmpty(fifo);
    qova_platform_mutex_destroy(&fifo->lock);
    qova_platform_free(fifo);
}

uint32_t qova_packet_FifoEmpty(packet_fifo_t* fifo) {
    return Packets::empty(fifo);
}

uint32_t qova_packet_FifoPut(packet_fifo_t* fifo, packet_t* entry) {
    if (entry == nullptr) return 0;
    // Once linked, the entry may be taken and freed by another thread.
    const uint16_t headSize = entry->i_headSize;
    const std::optional<uint32_t> bytes = Packets::put(fifo, entry, Duplicates::kAllowed);
    return bytes ? *bytes + headSize : 0;
}

uint32_t qova_packet_FifoPrepend(packet_fifo_t* fifo, packet_t* entry) {
    return Packets::put(fifo, entry, Duplicates::kAllowed, true).value_or(0);
}

uint32_t qova_packet_FifoPutByPassSameBlock(packet_fifo_t* fifo, packet_t* entry) {
    return Packets::put(fifo, entry, Duplicates::kRefused).value_or(0);
}

uint32_t qova_packet_FifoPutFrmNo(packet_fifo_t* fifo, packet_t* chain) {
    const std::optional<uint32_t> bytes = Packets::putFrame(fifo, chain);
    if (!bytes && fifo != nullptr && chain != nullptr) std::fputs("\n__BinaryTreeInsertFrame == 0\n", stdout);
    return bytes.value_or(0);
}

packet_t* qova_packet_FifoGet(packet_fifo_t* fifo) {
    return Packets::get(fifo);
}

packet_t* qova_packet_FifoGetByFrmNo(packet_fifo_t* fifo, uint32_t frmNo) {
    return Packets::getFrame(fifo, frmNo);
}

packet_t* qova_packet_FifoGetByFrmNoPos(packet_fifo_t* fifo, uint32_t frmNo, uint16_t pos) {
    return Packets::getAt(fifo, frmNo, pos);
}

int32_t qova_packet_FifoRemoveFrameByFrmNo(packet_fifo_t* fifo, uint32_t frmNo) {
    if (fifo == nullptr) return -1;
    const FifoGuard guard(fifo->lock);
    if (fifo->p_first == nullptr) return -1;
    return static_cast<int32_t>(Packets::removeFrame(*fifo, frmNo).bytes);
}

packet_t* qova_packet_FifoSeekByFrmNoPos(packet_fifo_t* fifo, uint32_t frmNo, uint16_t pos) {
    if (fifo == nullptr) return nullptr;
    const FifoGuard guard(fifo->lock);
    return Packets::seek(*fifo, frmNo, pos);
}

uint32_t qova_packet_FifoSize(packet_fifo_t* fifo) {
    if (fifo == nullptr) return 0;
    const FifoGuard guard(fifo->lock);
    return fifo->i_size;
}

uint32_t qova_packet_FifoCount(packet_fifo_t* fifo) {
    if (fifo == nullptr) return 0;
    const FifoGuard guard(fifo->lock);
    return fifo->i_depth;
}

uint32_t qova_packet_FifoGetFirstFrmNo(packet_fifo_t* fifo) {
    return Packets::firstFrame(fifo);
}

uint32_t qova_packet_FifoCountByFrmNo(packet_fifo_t* fifo, uint32_t frmNo) {
    return Packets::countOfFrame(fifo, frmNo);
}

uint32_t qova_packet_FifoGetMaxFrmNo(packet_fifo_t* fifo) {
    return Packets::extremeFrame(fifo, true);
}

uint32_t qova_packet_FifoGetMinFrmNo(packet_fifo_t* fifo) {
    return Packets::extremeFrame(fifo, false);
}

uint32_t qova_packet_FifoGetFrmCount(packet_fifo_t* fifo) {
    return Packets::frameCount(fifo);
}

int32_t qova_packet_FifoExist(packet_fifo_t* fifo, uint32_t frmNo, uint32_t* pFrmNo) {
    return Packets::exists(fifo, frmNo, pFrmNo);
}

uint32_t qova_packet_FifoRemoveAllFramesLessThanFrmNo(packet_fifo_t* fifo, uint32_t frmNo) {
    return Packets::removeBelow(fifo, frmNo);
}

uint32_t qova_packet_FifoRemoveAllFramesBiggerThanFrmNo(packet_fifo_t* fifo, uint32_t frmNo) {
    return Packets::removeAbove(fifo, frmNo);
}

uint32_t qova_packet_FifoRemoveAllFramesLessThanUint16FrmNo(packet_fifo_t* fifo, uint32_t frmNo) {
    return Packets::removeBefore16(fifo, frmNo);
}

int32_t qova_packet_FifoLock(packet_fifo_t* fifo) {
    if (fifo == nullptr) return -1;
    qova_platform_mutex_lock(&fifo->lock);
    return 0;
}

int32_t qova_packet_FifoUnlock(packet_fifo_t* fifo) {
    if (fifo == nullptr) return -1;
    qova_platform_mutex_unlock(&fifo->lock);
    return 0;
}

packet_t* qova_packet_FifoBegin(packet_fifo_t* fifo) {
    return isList(fifo) ? fifo->p_first : nullptr;
}

packet_t* qova_packet_FifoNext(packet_t* entry) {
    return entry != nullptr ? entry->p_next : nullptr;
}

uint32_t qova_packet_FifoRemoveAllFramesLessThanPacketNo(packet_fifo_t* fifo, uint16_t packetNo) {
    if (!isList(fifo)) return 0;
    const FifoGuard guard(fifo->lock);
    uint32_t bytes = 0;
    for (packet_t* entry = fifo->p_first; entry != nullptr && entry->i_state != STATE_INIT;
         entry = entry->p_next) {
        uint16_t number = 0;
        if (!packetNoOf(*entry, &number) || !pelx::fifo::comesAfter16(packetNo, number)) break;
        if (entry->acked) continue;
        entry->acked = true;
        fifo->i_size -= std::min(fifo->i_size, entry->i_buffer);
        bytes += entry->i_buffer;
    }
    return bytes;
}

packet_t* qova_packet_FifoSeekByPacketNo(packet_fifo_t* fifo, uint16_t packetNo) {
    if (!isList(fifo)) return nullptr;
    const FifoGuard guard(fifo->lock);
    for (packet_t* entry = fifo->p_first; entry != nullptr; entry = entry->p_next) {
        uint16_t number = 0;
        if (entry->i_state != STATE_INIT && packetNoOf(*entry, &number) && number == packetNo) return entry;
    }
    return nullptr;
}

uint32_t qova_packet_FifoMoveAckedFrames(packet_fifo_t* fifo, packet_t** acked_packets, uint32_t size) {
    if (!isList(fifo) || acked_packets == nullptr) return 0;
    const FifoGuard guard(fifo->lock);
    uint32_t moved = 0;
    packet_t* kept = nullptr;
    packet_t** at = &fifo->p_first;
    while (*at != nullptr && moved < size) {
        packet_t* entry = *at;
        if (!entry->acked) {
            kept = entry;
            at = &entry->p_next;
            continue;
        }
        *at = entry->p_next;
        entry->p_next = nullptr;
        acked_packets[moved++] = entry;
    }
    if (*at == nullptr) fifo->p_last = kept;  // the walk reached the end, so the tail may have moved
    fifo->i_depth -= std::min(fifo->i_depth, moved);
    return moved;
}
