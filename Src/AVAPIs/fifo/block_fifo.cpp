// The block FIFO's named functions over the shared operations, and what only this family has: frame
// information and the positions that a frame still misses.
#include "fifo/block_fifo.h"

#include <bitset>
#include <cstring>
#include <new>

#include "allocation.h"
#include "fifo/fifo_family.h"

namespace {

// Binds the shared FIFO operations to block_t and adds what they lack: building an entry, reading
// a frame's sizes and finding its missing pieces. An entry from qova_block_Alloc belongs to the
// FIFO once a put accepts it, and to the caller again once a get returns it. Most named functions
// just forward, and the shared operation takes the lock. Those built on removeFrame, seek or
// firstOfFrame take it here, since these three do not lock.
struct BlockTraits {
    using Fifo = block_fifo_t;
    using Entry = block_t;

    static bool isTree(const Fifo& fifo) { return fifo.treeType == PACKET_BINARY_TREE; }
    static uint32_t heldBytes(const Entry* entry) { return entry->i_buffer; }
    static void release(Entry* entry) { qova_block_Release(entry); }
};

using Blocks = pelx::fifo::Family<BlockTraits>;
using Duplicates = Blocks::Duplicates;

constexpr uint32_t kPieceBytes = 1024;
/// How far a list-kind FIFO looks for missing pieces.
constexpr uint32_t kListPieceMap = 2048;
/// Positions are 16 bits wide.
constexpr uint32_t kMaxPieces = 0x10000;

// Rounds up, so 2000 frame bytes and 100 information bytes make 3 pieces, and none make 0. The
// 64-bit sum keeps two large sizes from wrapping.
uint32_t pieceCount(const block_t& first, uint32_t cap) {
    const uint64_t bytes = uint64_t{first.i_frmSize} + first.frmInfoSize;
    return static_cast<uint32_t>(std::min<uint64_t>((bytes + kPieceBytes - 1) / kPieceBytes, cap));
}

/// Appends positions to the caller's list while it has room.
class LostList {
public:
    LostList(uint16_t* list, uint32_t capacity) : list_(list), capacity_(capacity) {}

    bool full() const { return count_ >= capacity_; }
    uint32_t count() const { return count_; }

    /// Lists [from, to) as far as there is room.
    void addRange(uint32_t from, uint32_t to) {
        // The cast loses nothing as long as `to` stays within 0x10000, which both callers keep to.
        for (uint32_t pos = from; pos < to && !full(); ++pos) list_[count_++] = static_cast<uint16_t>(pos);
    }

private:
    uint16_t* list_;
    uint32_t capacity_;
    uint32_t count_ = 0;
};

// Needs the chain in ascending position, as the tree's single puts keep it. With 0, 2 and 2 held
// of 5 pieces, it lists 1 at the first 2, nothing at the second, then 3 and 4 after the loop.
void listMissingInTree(const block_t& node, LostList& lost) {
    const uint32_t pieces = pieceCount(node, kMaxPieces);
    uint32_t next = 0;  // the lowest position not yet accounted for
    for (const block_t* entry = &node; entry != nullptr && !lost.full(); entry = entry->p_next) {
        lost.addRange(next, entry->i_pos);
        // The maximum keeps a repeated position from moving the mark back.
        next = std::max<uint32_t>(next, entry->i_pos + 1U);
    }
    lost.addRange(next, pieces);
}

// A list keeps arrival order and may mix frames, so the held positions are first gathered in a map
// and the gaps read from it afterwards.
void listMissingInList(const block_t& first, LostList& lost) {
    std::bitset<kListPieceMap> held;
    for (const block_t* entry = &first; entry != nullptr; entry = entry->p_next)
        if (entry->i_frmNo == first.i_frmNo && entry->i_pos < kListPieceMap) held.set(entry->i_pos);
    // The cap also keeps test() below within the map.
    const uint32_t pieces = pieceCount(first, kListPieceMap);
    for (uint32_t pos = 0; pos < pieces && !lost.full(); ++pos)
        if (!held.test(pos)) lost.addRange(pos, pos + 1);
}

}  // namespace

block_t* qova_block_Alloc(const void* data, uint32_t dataSize, const void* head, uint32_t headSize) {
    const uint64_t bytes = uint64_t{headSize} + dataSize;
    // Keeps the struct and its bytes together within 32 bits, so i_buffer can hold the sum.
    if (bytes > UINT32_MAX - sizeof(block_t)) return nullptr;
    void* memory = pelx::allocate(sizeof(block_t) + bytes);
    if (memory == nullptr) return nullptr;
    auto* entry = new (memory) block_t{};
    // The bytes start right behind the struct, so p_buffer is never freed on its own.
    auto* buffer = reinterpret_cast<uint8_t*>(entry + 1);
    if (head != nullptr) {
        std::memcpy(buffer, head, headSize);
    } else {
        // Without a source the range is zeroed, so a caller can reserve room and fill it later.
        std::memset(buffer, 0, headSize);
    }
    if (data != nullptr) {
        std::memcpy(buffer + headSize, data, dataSize);
    } else {
        std::memset(buffer + headSize, 0, dataSize);
    }
    // An entry without bytes keeps a null p_buffer.
    if (bytes > 0) entry->p_buffer = buffer;
    entry->i_buffer = static_cast<uint32_t>(bytes);
    return entry;
}

// Does not follow p_next: whoever frees a frame's chain must read the next link before releasing
// each entry.
void qova_block_Release(block_t* entry) {
    qova_platform_free(entry);
}

block_fifo_t* qova_block_FifoNew(uint32_t treeType) {
    auto* fifo = static_cast<block_fifo_t*>(qova_platform_calloc(1, sizeof(block_fifo_t)));
    if (fifo == nullptr) {
        std::fputs("qova_block_FifoNew malloc err\n", stdout);
        return nullptr;
    }
    // The zeroed memory already is an empty list or tree; only the mutex and the kind need
    // setting.
    qova_platform_mutex_init(&fifo->lock);
    fifo->treeType = treeType;
    return fifo;
}

void qova_block_FifoRelease(block_fifo_t* fifo) {
    if (fifo == nullptr) return;
    // Emptying takes the lock, so it has to come before the mutex is destroyed.
    qova_block_FifoEmpty(fifo);
    qova_platform_mutex_destroy(&fifo->lock);
    qova_platform_free(fifo);
}

void qova_block_FifoEmpty(block_fifo_t* fifo) {
    Blocks::empty(fifo);
}

uint32_t qova_block_FifoPut(block_fifo_t* fifo, block_t* entry) {
    return Blocks::put(fifo, entry, Duplicates::kAllowed).value_or(0);
}

// Only a list honours the head position; a tree places the entry by frame number and position.
uint32_t qova_block_FifoPrepend(block_fifo_t* fifo, block_t* entry) {
    return Blocks::put(fifo, entry, Duplicates::kAllowed, true).value_or(0);
}

// The search and the linking share one lock, so two threads cannot both add the same piece.
uint32_t qova_block_FifoPutByPassSameBlock(block_fifo_t* fifo, block_t* entry) {
    return Blocks::put(fifo, entry, Duplicates::kRefused).value_or(0);
}

// A tree adopts the chain as it is linked, so the caller must supply it in ascending position; a
// list appends its entries one by one.
uint32_t qova_block_FifoPutFrmNo(block_fifo_t* fifo, block_t* chain) {
    const std::optional<uint32_t> bytes = Blocks::putFrame(fifo, chain);
    // Null arguments are refused as well, but only a frame already held is reported.
    if (!bytes && fifo != nullptr && chain != nullptr) std::fputs("\n_BinaryTreeInsertFrame == 0\n", stdout);
    return bytes.value_or(0);
}

// A tree gives the lowest position of its smallest frame number, a list its oldest entry.
block_t* qova_block_FifoGet(block_fifo_t* fifo) {
    return Blocks::get(fifo);
}

block_t* qova_block_FifoGetByFrmNo(block_fifo_t* fifo, uint32_t frmNo) {
    return Blocks::getFrame(fifo, frmNo);
}

block_t* qova_block_FifoGetByFrmNoPos(block_fifo_t* fifo, uint32_t frmNo, uint16_t pos) {
    return Blocks::getAt(fifo, frmNo, pos);
}

int32_t qova_block_FifoRemoveFrameByFrmNo(block_fifo_t* fifo, uint32_t frmNo) {
    if (fifo == nullptr) return -1;
    const pelx::fifo::FifoGuard guard(fifo->lock);
    // Tests whether an entry was freed, not the byte count, so a frame of empty entries also
    // counts as removed.
    return Blocks::removeFrame(*fifo, frmNo).any ? 0 : -1;
}

// The guard ends on return, but the mutex is recursive: a caller that already holds it can call
// this and go on reading the entry.
block_t* qova_block_FifoSeekByFrmNoPos(block_fifo_t* fifo, uint32_t frmNo, uint16_t pos) {
    if (fifo == nullptr) return nullptr;
    const pelx::fifo::FifoGuard guard(fifo->lock);
    return Blocks::seek(*fifo, frmNo, pos);
}

uint32_t qova_block_FifoSize(block_fifo_t* fifo) {
    if (fifo == nullptr) return 0;
    const pelx::fifo::FifoGuard guard(fifo->lock);
    return fifo->i_size;
}

uint32_t qova_block_FifoCount(block_fifo_t* fifo) {
    if (fifo == nullptr) return 0;
    const pelx::fifo::FifoGuard guard(fifo->lock);
    return fifo->i_depth;
}

// An empty FIFO answers 0, the same as frame 0.
uint32_t qova_block_FifoGetFirstFrmNo(block_fifo_t* fifo) {
    return Blocks::firstFrame(fifo);
}

uint32_t qova_block_FifoCountByFrmNo(block_fifo_t* fifo, uint32_t frmNo) {
    return Blocks::countOfFrame(fifo, frmNo);
}

// Compares plain numbers, without regard to a 16-bit wrap.
uint32_t qova_block_FifoGetMaxFrmNo(block_fifo_t* fifo) {
    return Blocks::extremeFrame(fifo, true);
}

uint32_t qova_block_FifoGetMinFrmNo(block_fifo_t* fifo) {
    return Blocks::extremeFrame(fifo, false);
}

uint32_t qova_block_FifoGetFrmCount(block_fifo_t* fifo) {
    return Blocks::frameCount(fifo);
}

int32_t qova_block_FifoExist(block_fifo_t* fifo, uint32_t frmNo, uint32_t* pFrmNo) {
    return Blocks::exists(fifo, frmNo, pFrmNo);
}

uint32_t qova_block_FifoRemoveAllFramesLessThanFrmNo(block_fifo_t* fifo, uint32_t frmNo) {
    return Blocks::removeBelow(fifo, frmNo);
}

uint32_t qova_block_FifoRemoveAllFramesBiggerThanFrmNo(block_fifo_t* fifo, uint32_t frmNo) {
    return Blocks::removeAbove(fifo, frmNo);
}

// With frmNo 2, a held 65534 counts as earlier and is freed while 5 stays; the plain comparison of
// LessThanFrmNo would free neither.
uint32_t qova_block_FifoRemoveAllFramesLessThanUint16FrmNo(block_fifo_t* fifo, uint32_t frmNo) {
    return Blocks::removeBefore16(fifo, frmNo);
}

void qova_block_FifoGetInfoByFrmNo(block_fifo_t* fifo, uint32_t frmNo, uint32_t* frmSize,
                                   uint16_t* frmInfoSize) {
    uint32_t size = 0;
    uint16_t infoSize = 0;
    if (fifo != nullptr) {
        // The sizes are copied under the lock, because the entry may be freed once it is released.
        const pelx::fifo::FifoGuard guard(fifo->lock);
        if (const block_t* first = Blocks::firstOfFrame(*fifo, frmNo)) {
            size = first->i_frmSize;
            infoSize = first->frmInfoSize;
        }
    }
    if (frmSize != nullptr) *frmSize = size;
    if (frmInfoSize != nullptr) *frmInfoSize = infoSize;
}

int32_t qova_block_FifoGetLostPos(block_fifo_t* fifo, uint32_t frmNo, uint32_t* nLostCnt,
                                  uint16_t* pLostPosList, uint32_t posListSize) {
    uint32_t ignored = 0;
    uint32_t& count = nLostCnt != nullptr ? *nLostCnt : ignored;
    // Cleared before any return, so the caller never reads a stale count.
    count = 0;
    if (fifo == nullptr || pLostPosList == nullptr || posListSize == 0) return 0;
    const pelx::fifo::FifoGuard guard(fifo->lock);
    const block_t* first = Blocks::firstOfFrame(*fifo, frmNo);
    if (first == nullptr) return 1;
    // posListSize is in bytes: 7 leaves room for 3 positions.
    LostList lost(pLostPosList, posListSize / sizeof(uint16_t));
    if (BlockTraits::isTree(*fifo)) {
        listMissingInTree(*first, lost);
    } else {
        listMissingInList(*first, lost);
    }
    count = lost.count();
    return count > 0 ? 1 : 0;
}
