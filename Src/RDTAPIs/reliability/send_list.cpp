/*
 * Keeps a stream's outgoing packets in one list, split by `unsent_` into those that went out in
 * turn and the tail still waiting. Appending extends the tail, and sending moves `unsent_`
 * forward. Acknowledgements release items in front of it, and the one they name goes through
 * `finish`, which updates the time-out and may send from the tail. The packet and byte totals must
 * change with every item added or released.
 */
#include "reliability/send_list.h"

#include <iterator>

namespace pelx::rdt {
namespace {

/// Once only: reports that repeat themselves until the resend arrives must not send it again each time.
void markForResend(RDTList_t& item) {
    if (item.bForceResend == RDT_RESEND_NONE) item.bForceResend = RDT_RESEND_ASKED;
}

}  // namespace

RDTList_t* SendList::append(const RDTPacketHead_t& head, Bytes body) {
    if (body.size() > sizeof(RDTList_t::body)) return nullptr;
    RDTList_t* item = tryAppend(items_);
    if (item == nullptr) return nullptr;
    item->Header = head;
    item->Header.send = 0;
    copyBytes(item->body, body);
    // With nothing waiting, the item just added becomes the first unsent; otherwise an earlier one
    // still is.
    if (unsent_ == items_.end()) unsent_ = std::prev(items_.end());
    ++count_;
    bytes_ += head.Size;
    return item;
}

RDTList_t* SendList::newRDTListItem(List<RDTList_t>& staged) {
    return tryAppend(staged);
}

void SendList::adopt(List<RDTList_t>& staged) {
    if (staged.empty()) return;
    const auto first = staged.begin();
    for (RDTList_t& item : staged) {
        item.Header.send = 0;
        ++count_;
        bytes_ += item.Header.Size;
    }
    const bool allSent = unsent_ == items_.end();
    // The splice moves the nodes without copying, so `first` stays valid and now points into this
    // list, while `staged` is left empty.
    items_.splice(items_.end(), staged);
    if (allSent) unsent_ = first;
}

bool SendList::___ListItem_SendList_RemovebyType(uint8_t type) {
    for (Position item = items_.begin(); item != items_.end(); ++item) {
        if (item->Header.MsgType != type) continue;
        safeReleaseRDTListItem(item);
        return true;
    }
    return false;
}

void SendList::___ListItem_ClearAll() {
    items_.clear();
    unsent_ = items_.end();
    count_ = 0;
    bytes_ = 0;
}

bool SendList::__Send_Data(RDTList_t& item, const AckContext& context) {
    const uint8_t before = item.Header.send;
    // Raised before the send, so that the sender sees the number of this transmission. It stops at
    // 255, as wrapping to 0 would make the packet look never sent.
    if (before < UINT8_MAX) ++item.Header.send;
    if (!context.sender.send(item)) {
        item.Header.send = before;
        return false;
    }
    item.sentUs = context.nowUs;
    item.SendBandWidthCnt = context.window;
    if (item.bForceResend == RDT_RESEND_ASKED) item.bForceResend = RDT_RESEND_DONE;
    return true;
}

bool SendList::transmitNextUnsent(const AckContext& context) {
    // A FIN waits until it is the last packet out; the send cycle sends it.
    if (unsent_ == items_.end() || unsent_->Header.MsgType == RDT_MSG_FIN) return false;
    if (!__Send_Data(*unsent_, context)) return false;
    ++unsent_;
    return true;
}

SendList::Position SendList::safeReleaseRDTListItem(Position item) {
    // Must come before the erase, which would leave `unsent_` pointing at a freed item.
    if (item == unsent_) ++unsent_;
    --count_;
    bytes_ -= item->Header.Size;
    return items_.erase(item);
}

void SendList::finish(Position item, int followUps, const AckContext& context) {
    // Read now because the item is freed before the loop needs it. If the window has shrunk since
    // this packet went out, nothing new follows it.
    const uint16_t windowAtSend = item->SendBandWidthCnt;
    ___CalcRTO(context.roundTrip, item->sentUs, item->Header.send, context.nowUs);
    safeReleaseRDTListItem(item);
    for (int sent = 0; sent < followUps && context.window >= windowAtSend; ++sent) {
        if (!transmitNextUnsent(context)) break;
    }
}

void SendList::___ListItem_SendList_RemovebyID(U64 id, bool markOlder, const AckContext& context) {
    // An urgent packet goes out ahead of its turn, so one that went out may lie beyond the first unsent.
    for (Position item = items_.begin(); item != items_.end(); ++item) {
        const bool sent = item->Header.send > 0;
        if (item->Header.ID == id) {
            if (sent) finish(item, 1, context);
            return;
        }
        if (item->Header.ID > id) return;
        if (markOlder && sent) markForResend(*item);
    }
}

void SendList::___ListItem_SendList_Removeby_ACK2_ID(U64 id, const AckContext& context) {
    int removed = 0;
    Position item = items_.begin();
    // With 5, 6 and 7 out, an identifier of 7 releases 5 and 6, then finishes 7 with up to three
    // new packets. Only 7 gives a round-trip sample.
    for (; item != unsent_ && item->Header.ID < id; ++removed) item = safeReleaseRDTListItem(item);
    if (item != unsent_ && item->Header.ID == id) finish(item, removed + 1, context);
}

void SendList::___ListItem_SendList_Removeby_SACK2_ID(const SackRange& range, const AckContext& context) {
    int removed = 0;
    Position item = items_.begin();
    while (item != unsent_) {
        if (item->Header.ID < range.start) {
            markForResend(*item);
            ++item;
        } else if (item->Header.ID < range.end) {
            item = safeReleaseRDTListItem(item);
            ++removed;
        } else {
            // Both ends of the range are included. With 4 to 8 out, the range 6-7 marks 4 and 5,
            // releases 6 and finishes 7 with two follow-ups. If 7 had gone already, the walk would
            // stop at 8 without a sample or follow-ups.
            if (item->Header.ID == range.end) finish(item, removed + 1, context);
            return;
        }
    }
}

}  // namespace pelx::rdt
