// The operations that the block and the packet FIFO share, written once over a family's traits. Each takes
// the FIFO's lock itself; the families' own files wrap them in their named functions.
#pragma once

#include <cstdio>
#include <optional>

#include "fifo/frame_tree.h"
#include "qova_platform_inline.h"

namespace pelx::fifo {

/// The FIFOs' own 16-bit order: true when `a` comes after `b`. Numbers half the circle apart count as
/// coming after by their low fifteen bits.
constexpr bool comesAfter16(uint16_t a, uint16_t b) {
    constexpr uint16_t kHalf = 0x8000;
    constexpr uint16_t kLow = 0x7FFF;
    if ((a & kHalf) == (b & kHalf)) return a > b;
    return (a & kLow) < (b & kLow);
}

constexpr uint32_t kFrameNumbers16 = 0x10000;

/// Holds a FIFO's recursive mutex to the end of its scope.
class [[nodiscard]] FifoGuard {
public:
    explicit FifoGuard(qova_Mutex_t& lock) : lock_(lock) { qova_platform_mutex_lock(&lock_); }
    ~FifoGuard() { qova_platform_mutex_unlock(&lock_); }
    FifoGuard(const FifoGuard&) = delete;
    FifoGuard& operator=(const FifoGuard&) = delete;

private:
    qova_Mutex_t& lock_;
};

/// Traits give: types Fifo and Entry; isTree(fifo); heldBytes(entry), what an entry adds to i_size while
/// linked; release(entry).
template <class Traits>
struct Family {
    using Fifo = typename Traits::Fifo;
    using Entry = typename Traits::Entry;
    using Tree = FrameTree<Entry>;

    enum class Duplicates { kAllowed, kRefused };

    struct Freed {
        bool any = false;
        uint32_t bytes = 0;

        void add(Entry* entry) {
            any = true;
            bytes += entry->i_buffer;
            Traits::release(entry);
        }
    };

    // --- Counting

    static void counted(Fifo& fifo, const Entry* entry) {
        ++fifo.i_depth;
        fifo.i_size += Traits::heldBytes(entry);
    }

    static void uncounted(Fifo& fifo, const Entry* entry) {
        if (fifo.i_depth > 0) --fifo.i_depth;
        fifo.i_size -= std::min(fifo.i_size, Traits::heldBytes(entry));
    }

    static void clearLinks(Entry* entry) { entry->p_next = entry->p_left = entry->p_right = nullptr; }

    // --- Putting

    static bool linkEntry(Fifo& fifo, Entry* entry, Duplicates duplicates, bool atHead) {
        if (duplicates == Duplicates::kRefused &&
            (entry->i_buffer == 0 || seek(fifo, entry->i_frmNo, entry->i_pos)))
            return false;
        if (Traits::isTree(fifo)) {
            insertEntry(fifo, entry);
        } else if (atHead) {
            clearLinks(entry);
            entry->p_next = fifo.p_first;
            if (fifo.p_first == nullptr) fifo.p_last = entry;
            fifo.p_first = entry;
        } else {
            clearLinks(entry);
            append(fifo, entry);
        }
        counted(fifo, entry);
        return true;
    }

    /// The bytes held afterwards, or nothing when refused.
    static std::optional<uint32_t> put(Fifo* fifo, Entry* entry, Duplicates duplicates, bool atHead = false) {
        if (fifo == nullptr || entry == nullptr) return std::nullopt;
        const FifoGuard guard(fifo->lock);
        if (!linkEntry(*fifo, entry, duplicates, atHead)) return std::nullopt;
        return fifo->i_size;
    }

    static std::optional<uint32_t> putFrame(Fifo* fifo, Entry* chain) {
        if (fifo == nullptr || chain == nullptr) return std::nullopt;
        const FifoGuard guard(fifo->lock);
        if (Traits::isTree(*fifo)) {
            if (Tree::find(fifo->p_first, chain->i_frmNo) != nullptr) return std::nullopt;
            chain->i_count = 0;
            for (Entry* entry = chain; entry != nullptr; entry = entry->p_next) {
                entry->p_left = entry->p_right = nullptr;
                counted(*fifo, entry);
                chain->p_tail = entry;
                ++chain->i_count;
            }
            fifo->p_first = Tree::insert(fifo->p_first, chain);
            return fifo->i_size;
        }
        for (Entry* entry = chain; entry != nullptr;) {
            Entry* next = entry->p_next;
            clearLinks(entry);
            append(*fifo, entry);
            counted(*fifo, entry);
            entry = next;
        }
        return fifo->i_size;
    }

    // --- Taking out

    static Entry* get(Fifo* fifo) {
        if (fifo == nullptr) return nullptr;
        const FifoGuard guard(fifo->lock);
        if (fifo->p_first == nullptr) return nullptr;
        Entry* entry = nullptr;
        if (Traits::isTree(*fifo)) {
            const Entry* lowest = Tree::leftmost(fifo->p_first);
            entry = takeFromTree(*fifo, lowest->i_frmNo, lowest->i_pos);
        } else {
            entry = fifo->p_first;
            fifo->p_first = entry->p_next;
        }
        uncounted(*fifo, entry);
        clearLinks(entry);
        return entry;
    }

    static Entry* getFrame(Fifo* fifo, uint32_t frmNo) {
        if (fifo == nullptr) return nullptr;
        const FifoGuard guard(fifo->lock);
        Entry* chain = takeFrame(*fifo, frmNo);
        for (Entry* entry = chain; entry != nullptr; entry = entry->p_next) {
            if (fifo->i_depth == 0) std::fputs("\n???\n", stdout);
            uncounted(*fifo, entry);
        }
        return chain;
    }

    static Entry* getAt(Fifo* fifo, uint32_t frmNo, uint16_t pos) {
        if (fifo == nullptr) return nullptr;
        const FifoGuard guard(fifo->lock);
        Entry* entry = nullptr;
        if (Traits::isTree(*fifo)) {
            entry = takeFromTree(*fifo, frmNo, pos);
        } else {
            entry =
                unlinkFromList(*fifo, [&](const Entry* e) { return e->i_frmNo == frmNo && e->i_pos == pos; });
        }
        if (entry == nullptr) return nullptr;
        uncounted(*fifo, entry);
        clearLinks(entry);
        return entry;
    }

    /// Frees the frame's entries.
    static Freed removeFrame(Fifo& fifo, uint32_t frmNo) {
        Freed freed;
        Entry* chain = takeFrame(fifo, frmNo);
        while (chain != nullptr) {
            Entry* next = chain->p_next;
            uncounted(fifo, chain);
            freed.add(chain);
            chain = next;
        }
        return freed;
    }

    static uint32_t removeBelow(Fifo* fifo, uint32_t frmNo) {
        if (fifo == nullptr) return 0;
        const FifoGuard guard(fifo->lock);
        if (!Traits::isTree(*fifo))
            return removeFromList(*fifo, [&](const Entry* e) { return e->i_frmNo < frmNo; });
        Freed freed;
        for (Entry* lowest = Tree::leftmost(fifo->p_first); lowest != nullptr && lowest->i_frmNo < frmNo;
             lowest = Tree::leftmost(fifo->p_first))
            freed.bytes += removeFrame(*fifo, lowest->i_frmNo).bytes;
        return freed.bytes;
    }

    static uint32_t removeAbove(Fifo* fifo, uint32_t frmNo) {
        if (fifo == nullptr) return 0;
        const FifoGuard guard(fifo->lock);
        if (!Traits::isTree(*fifo))
            return removeFromList(*fifo, [&](const Entry* e) { return e->i_frmNo > frmNo; });
        Freed freed;
        for (Entry* highest = Tree::rightmost(fifo->p_first); highest != nullptr && highest->i_frmNo > frmNo;
             highest = Tree::rightmost(fifo->p_first))
            freed.bytes += removeFrame(*fifo, highest->i_frmNo).bytes;
        return freed.bytes;
    }

    /// Frees what comes before `frmNo` in the 16-bit order. The tree kind decides from its smallest and
    /// largest numbers whether the held frames straddle the wrap, and frees a span of numbers; it visits
    /// only the frames held in that span, never each number of it.
    static uint32_t removeBefore16(Fifo* fifo, uint32_t frmNo) {
        if (fifo == nullptr) return 0;
        const FifoGuard guard(fifo->lock);
        const auto target = static_cast<uint16_t>(frmNo);
        if (!Traits::isTree(*fifo)) {
            return removeFromList(*fifo, [&](const Entry* e) {
                return comesAfter16(target, static_cast<uint16_t>(e->i_frmNo));
            });
        }
        if (fifo->p_first == nullptr) return 0;
        const auto lo = static_cast<uint16_t>(Tree::leftmost(fifo->p_first)->i_frmNo);
        const auto hi = static_cast<uint16_t>(Tree::rightmost(fifo->p_first)->i_frmNo);
        if (comesAfter16(hi, lo)) {
            if (!comesAfter16(target, lo)) return 0;
            return removeSpan16(*fifo, lo, lo < target ? target : target + kFrameNumbers16);
        }
        if (!comesAfter16(target, hi)) return 0;
        if (hi < target) return removeSpan16(*fifo, hi, target);
        const Entry* upperHalf = Tree::lowerBound(fifo->p_first, kFrameNumbers16 / 2 + 1);
        if (upperHalf == nullptr || upperHalf->i_frmNo >= kFrameNumbers16) return 0;
        return removeSpan16(*fifo, upperHalf->i_frmNo, target + kFrameNumbers16);
    }

    /// Frees everything, with the bytes that the entries carried.
    static uint32_t empty(Fifo* fifo) {
        if (fifo == nullptr) return 0;
        const FifoGuard guard(fifo->lock);
        Entry* first = fifo->p_first;
        const bool tree = Traits::isTree(*fifo);
        fifo->p_first = fifo->p_last = nullptr;
        fifo->i_depth = fifo->i_size = 0;
        Freed freed;
        const auto releaseChain = [&](Entry* entry) {
            while (entry != nullptr) {
                Entry* next = entry->p_next;
                freed.add(entry);
                entry = next;
            }
        };
        if (tree) {
            Tree::clear(first, releaseChain);
        } else {
            releaseChain(first);
        }
        return freed.bytes;
    }

    // --- Looking

    /// The held entry with both numbers: in the tree along the frame's chain from its node. A position past
    /// the chain's last, as each new piece of a frame that comes in order has, is told without a walk.
    static Entry* seek(Fifo& fifo, uint32_t frmNo, uint16_t pos) {
        Entry* entry = Traits::isTree(fifo) ? Tree::find(fifo.p_first, frmNo) : fifo.p_first;
        if (Traits::isTree(fifo) && entry != nullptr && pos > entry->p_tail->i_pos) return nullptr;
        for (; entry != nullptr; entry = entry->p_next)
            if (entry->i_frmNo == frmNo && entry->i_pos == pos) return entry;
        return nullptr;
    }

    /// The frame's first entry: the node, or the oldest entry of that number.
    static Entry* firstOfFrame(Fifo& fifo, uint32_t frmNo) {
        if (Traits::isTree(fifo)) return Tree::find(fifo.p_first, frmNo);
        Entry* entry = fifo.p_first;
        while (entry != nullptr && entry->i_frmNo != frmNo) entry = entry->p_next;
        return entry;
    }

    static uint32_t countOfFrame(Fifo* fifo, uint32_t frmNo) {
        if (fifo == nullptr) return 0;
        const FifoGuard guard(fifo->lock);
        if (Traits::isTree(*fifo)) {
            const Entry* node = Tree::find(fifo->p_first, frmNo);
            return node != nullptr ? node->i_count : 0;
        }
        uint32_t count = 0;
        for (const Entry* entry = firstOfFrame(*fifo, frmNo); entry != nullptr; entry = entry->p_next)
            count += entry->i_frmNo == frmNo ? 1 : 0;
        return count;
    }

    /// For the tree kind the frame that get() would take from, as for the list kind.
    static uint32_t firstFrame(Fifo* fifo) {
        if (fifo == nullptr) return 0;
        const FifoGuard guard(fifo->lock);
        if (fifo->p_first == nullptr) return 0;
        return Traits::isTree(*fifo) ? Tree::leftmost(fifo->p_first)->i_frmNo : fifo->p_first->i_frmNo;
    }

    static uint32_t extremeFrame(Fifo* fifo, bool largest) {
        if (fifo == nullptr) return 0;
        const FifoGuard guard(fifo->lock);
        if (fifo->p_first == nullptr) return 0;
        if (Traits::isTree(*fifo))
            return (largest ? Tree::rightmost(fifo->p_first) : Tree::leftmost(fifo->p_first))->i_frmNo;
        uint32_t extreme = fifo->p_first->i_frmNo;
        for (const Entry* entry = fifo->p_first; entry != nullptr; entry = entry->p_next)
            extreme = largest ? std::max(extreme, entry->i_frmNo) : std::min(extreme, entry->i_frmNo);
        return extreme;
    }

    static uint32_t frameCount(Fifo* fifo) {
        if (fifo == nullptr) return 0;
        const FifoGuard guard(fifo->lock);
        if (fifo->p_first == nullptr) return 0;
        if (Traits::isTree(*fifo)) return Tree::countNodes(fifo->p_first);
        const uint32_t oldest = fifo->p_first->i_frmNo;
        uint32_t count = 1;
        for (const Entry* entry = fifo->p_first; entry != nullptr; entry = entry->p_next)
            count += entry->i_frmNo != oldest ? 1 : 0;
        return count;
    }

    static int32_t exists(Fifo* fifo, uint32_t frmNo, uint32_t* pFrmNo) {
        if (fifo == nullptr) return 0;
        const FifoGuard guard(fifo->lock);
        if (firstOfFrame(*fifo, frmNo) != nullptr) return 1;
        if (pFrmNo == nullptr) return 0;
        const bool floorCovers = Traits::isTree(*fifo) || fifo->p_first != nullptr;
        if (floorCovers && *pFrmNo >= frmNo) return 1;
        ++*pFrmNo;
        return 0;
    }

private:
    static void append(Fifo& fifo, Entry* entry) {
        (fifo.p_first == nullptr ? fifo.p_first : fifo.p_last->p_next) = entry;
        fifo.p_last = entry;
    }

    /// Inserts behind the frame's entries of lower or equal position; a lower one than the node's
    /// takes the node's place. The pieces of a frame come mostly in order, and each such one goes behind
    /// the chain's last at once: a large frame costs as much as its pieces, not their square.
    static void insertEntry(Fifo& fifo, Entry* entry) {
        clearLinks(entry);
        Entry** at = Tree::link(&fifo.p_first, entry->i_frmNo);
        Entry* node = *at;
        if (node == nullptr) {
            entry->p_tail = entry;
            entry->i_count = 1;
            fifo.p_first = Tree::insert(fifo.p_first, entry);
            return;
        }
        if (entry->i_pos < node->i_pos) {
            Tree::replace(at, entry);
            entry->p_next = node;
            entry->p_tail = node->p_tail;
            entry->i_count = node->i_count + 1;
            return;
        }
        Entry* before = entry->i_pos >= node->p_tail->i_pos ? node->p_tail : node;
        while (before->p_next != nullptr && before->p_next->i_pos <= entry->i_pos) before = before->p_next;
        entry->p_next = before->p_next;
        before->p_next = entry;
        if (before == node->p_tail) node->p_tail = entry;
        ++node->i_count;
    }

    /// Unlinks one entry of a tree; the frame's next entry becomes its node when the node goes.
    static Entry* takeFromTree(Fifo& fifo, uint32_t frmNo, uint16_t pos) {
        Entry** at = Tree::link(&fifo.p_first, frmNo);
        Entry* node = *at;
        if (node == nullptr) return nullptr;
        if (node->i_pos == pos) {
            if (Entry* next = node->p_next) {
                Tree::replace(at, next);
                next->p_tail = node->p_tail;
                next->i_count = node->i_count - 1;
            } else {
                fifo.p_first = Tree::remove(fifo.p_first, frmNo);
            }
            return node;
        }
        if (pos > node->p_tail->i_pos) return nullptr;
        for (Entry* before = node; before->p_next != nullptr; before = before->p_next) {
            Entry* entry = before->p_next;
            if (entry->i_pos != pos) continue;
            before->p_next = entry->p_next;
            if (node->p_tail == entry) node->p_tail = before;
            --node->i_count;
            return entry;
        }
        return nullptr;
    }

    /// The frame's entries chained in order, unlinked and still counted.
    static Entry* takeFrame(Fifo& fifo, uint32_t frmNo) {
        if (Traits::isTree(fifo)) {
            Entry* node = Tree::find(fifo.p_first, frmNo);
            if (node != nullptr) fifo.p_first = Tree::remove(fifo.p_first, frmNo);
            return node;
        }
        Entry* chain = nullptr;
        Entry** tail = &chain;
        unlinkAllFromList(
            fifo, [&](const Entry* e) { return e->i_frmNo == frmNo; },
            [&](Entry* entry) {
                *tail = entry;
                tail = &entry->p_next;
            });
        return chain;
    }

    template <class Matches, class Take>
    static void unlinkAllFromList(Fifo& fifo, Matches matches, Take take) {
        Entry* kept = nullptr;
        for (Entry** at = &fifo.p_first; *at != nullptr;) {
            Entry* entry = *at;
            if (!matches(entry)) {
                kept = entry;
                at = &entry->p_next;
                continue;
            }
            *at = entry->p_next;
            entry->p_next = nullptr;
            take(entry);
        }
        fifo.p_last = kept;
    }

    template <class Matches>
    static Entry* unlinkFromList(Fifo& fifo, Matches matches) {
        Entry* before = nullptr;
        for (Entry* entry = fifo.p_first; entry != nullptr; before = entry, entry = entry->p_next) {
            if (!matches(entry)) continue;
            (before == nullptr ? fifo.p_first : before->p_next) = entry->p_next;
            if (fifo.p_last == entry) fifo.p_last = before;
            return entry;
        }
        return nullptr;
    }

    template <class Matches>
    static uint32_t removeFromList(Fifo& fifo, Matches matches) {
        Freed freed;
        unlinkAllFromList(fifo, matches, [&](Entry* entry) {
            uncounted(fifo, entry);
            freed.add(entry);
        });
        return freed.bytes;
    }

    /// Frees the frames numbered from `start` up to, not including, `end`, taken modulo 2^16; the span is
    /// shorter than the circle.
    static uint32_t removeSpan16(Fifo& fifo, uint32_t start, uint32_t end) {
        uint32_t bytes = removeRange(fifo, start, std::min(end, kFrameNumbers16));
        if (end > kFrameNumbers16) bytes += removeRange(fifo, 0, end - kFrameNumbers16);
        return bytes;
    }

    static uint32_t removeRange(Fifo& fifo, uint32_t from, uint32_t to) {
        uint32_t bytes = 0;
        for (Entry* node = Tree::lowerBound(fifo.p_first, from); node != nullptr && node->i_frmNo < to;) {
            const uint32_t frmNo = node->i_frmNo;
            bytes += removeFrame(fifo, frmNo).bytes;
            node = Tree::lowerBound(fifo.p_first, uint64_t{frmNo} + 1);
        }
        return bytes;
    }
};

}  // namespace pelx::fifo
