#include "reliability/receive_list.h"

#include <algorithm>

#include "window/cubic_window.h"

namespace pelx::rdt {

/// Every place is the size of the largest payload, which is what a packet takes here.
constexpr uint64_t kReach = kMaxUnreadBytes / kMaxPayloadBytes;

uint64_t ReceiveList::packetsAhead(U64 id) const {
    if (id <= RecvID_) return 0;
    if (id.high == RecvID_.high) return id.low - RecvID_.low;
    if (id.high == RecvID_.high + 1) return uint64_t{kLastLowWord} - RecvID_.low + 1 + id.low;
    return UINT64_MAX;
}

bool ReceiveList::withinReach(U64 id) const {
    // The limit counts packets from the one that the reader waits for, not bytes: a limit in bytes would
    // let packets far ahead take the room of those just behind them, and a gap that cannot be filled
    // stops the stream.
    return packetsAhead(id) < kReach;
}

bool ReceiveList::roomForDropped() {
    // A sender has at most its largest window out, from its oldest unacknowledged packet on, which is no
    // later than the first that was dropped: once all of that fits, everything that it resends is kept.
    static_assert(kReach > kMaxWindow);
    if (!firstDropped_ || packetsAhead(*firstDropped_) > kReach - kMaxWindow) return false;
    firstDropped_.reset();
    return true;
}

Kept ReceiveList::___ListItem_RecvList_Insert(U64 id, Bytes body) {
    if (id < RecvID_) return Kept::kDelivered;
    if (body.size() > kMaxPayloadBytes) return Kept::kNoMemory;  // the parser has refused it already
    const uint64_t key = orderOf(id);
    if (held_.contains(key)) return Kept::kDuplicate;
    if (!withinReach(id)) {
        if (!firstDropped_ || id < *firstDropped_) firstDropped_ = id;
        return Kept::kNoRoom;
    }
    Packet* packet = tryEmplace(held_, key);
    if (packet == nullptr) return Kept::kNoMemory;
    packet->size = static_cast<uint16_t>(copyBytes(packet->body, body));
    heldBytes_ += packet->size;
    return Kept::kStored;
}

void ReceiveList::consume(size_t count) {
    RecvTempBufReadIndex = static_cast<uint16_t>(RecvTempBufReadIndex + std::min(count, unread().size()));
}

bool ReceiveList::__move_RecvList_to_tmp() {
    if (!unread().empty()) return true;
    RecvTempBufSize = 0;
    RecvTempBufReadIndex = 0;
    const auto next = held_.find(orderOf(RecvID_));
    if (next == held_.end()) return false;
    U64_add(&RecvID_);
    ___ListItem_RecvList_Retrive(next);
    return true;
}

void ReceiveList::___ListItem_RecvList_Retrive(Map<uint64_t, Packet>::iterator packet) {
    RecvTempBufSize =
        static_cast<uint16_t>(copyBytes(RecvTempBuf, Bytes(packet->second.body, packet->second.size)));
    heldBytes_ -= packet->second.size;
    held_.erase(packet);
}

}  // namespace pelx::rdt
