// The packets that a stream received and its reader has not yet taken, in the order of their identifiers,
// and the one being read. The receive dispatch fills it and the reader drains it, both under the RDT
// table lock.
#pragma once

#include <cstdint>
#include <optional>

#include "containers.h"
#include "protocol/packet_head.h"

namespace pelx::rdt {

/// About this much may wait unread; a slow reader then holds the sender back instead of filling memory. It
/// is counted in packets of the largest payload from the one that the reader waits for, which is always
/// kept.
inline constexpr uint32_t kMaxUnreadBytes = 16 * 1024 * 1024;

enum class Kept {
    kStored,
    kDuplicate,  ///< Held already.
    kDelivered,  ///< Older than what the reader waits for: it had it.
    kNoRoom,     ///< Past the unread limit; the peer sends it again.
    kNoMemory,
};

/// Whether the peer may be told that the packet arrived: only once it is safe here.
constexpr bool isSafe(Kept kept) {
    return kept == Kept::kStored || kept == Kept::kDuplicate || kept == Kept::kDelivered;
}

class ReceiveList {
public:
    ReceiveList() = default;
    ReceiveList(const ReceiveList&) = delete;
    ReceiveList& operator=(const ReceiveList&) = delete;

    /// Keeps a DATA or URGENT_DATA body, at most the largest payload, when it lies within the limit's reach
    /// of the packet that the reader waits for.
    Kept ___ListItem_RecvList_Insert(U64 id, Bytes body);

    bool holds(U64 id) const { return held_.contains(orderOf(id)); }

    /// The bytes of the packet being read that are still unread.
    Bytes unread() const {
        return Bytes(RecvTempBuf).subspan(RecvTempBufReadIndex, RecvTempBufSize - RecvTempBufReadIndex);
    }
    /// Marks bytes of unread() as read, at most as many as there are.
    void consume(size_t count);
    /// Once the packet being read is used up, puts the next one in order there. False when it has not come.
    bool __move_RecvList_to_tmp();

    /// Once the reader has made room for every packet that the sender can have out past the first one
    /// dropped for want of it: true once, and the sender is to be asked for them now, as its time-out has
    /// backed off while nothing was taken.
    bool roomForDropped();

    /// Drops everything held and unread.
    void ___ListItem_ClearAll() {
        held_.clear();
        heldBytes_ = 0;
        RecvTempBufSize = 0;
        RecvTempBufReadIndex = 0;
        firstDropped_.reset();
    }

    U64 RecvID() const { return RecvID_; }
    uint32_t BufSizeInRecvQueue() const { return heldBytes_ + static_cast<uint32_t>(unread().size()); }
    size_t heldPackets() const { return held_.size(); }

private:
    /// How many packets the identifier lies past the one that the reader waits for; 0 for that one and
    /// any before it.
    uint64_t packetsAhead(U64 id) const;
    bool withinReach(U64 id) const;

    struct Packet {
        uint16_t size = 0;
        uint8_t body[kMaxPayloadBytes]{};
    };

    /// Copies the packet's body to the one being read, and frees it.
    void ___ListItem_RecvList_Retrive(Map<uint64_t, Packet>::iterator packet);

    Map<uint64_t, Packet> held_;
    uint32_t heldBytes_ = 0;
    U64 RecvID_ = kFirstId;            ///< The next packet to deliver.
    std::optional<U64> firstDropped_;  ///< The lowest packet dropped for want of room since the last ask.
    uint8_t RecvTempBuf[kMaxPayloadBytes]{};
    uint16_t RecvTempBufSize = 0;
    uint16_t RecvTempBufReadIndex = 0;
};

}  // namespace pelx::rdt
