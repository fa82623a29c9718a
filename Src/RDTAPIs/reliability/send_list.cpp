#include "reliability/send_list.h"

#include <iterator>

namespace pelx::rdt {
namespace {

/// Once only: reports that repeat themselves until the resend arrives must not send it again each time.
void markForResend(SendItem& item) {
    if (!item.forceResent) item.forceResend = true;
}

}  // namespace

SendItem* SendList::append(const RDTPacketHead_t& head, Bytes body) {
    if (body.size() > sizeof(SendItem::body)) return nullptr;
    SendItem* item = tryAppend(items_);
    if (item == nullptr) return nullptr;
    item->head = head;
    item->head.send = 0;
    copyBytes(item->body, body);
    if (unsent_ == items_.end()) unsent_ = std::prev(items_.end());
    ++count_;
    bytes_ += head.Size;
    return item;
}

SendItem* SendList::stage(List<SendItem>& staged) {
    return tryAppend(staged);
}

void SendList::adopt(List<SendItem>& staged) {
    if (staged.empty()) return;
    const auto first = staged.begin();
    for (SendItem& item : staged) {
        item.head.send = 0;
        ++count_;
        bytes_ += item.head.Size;
    }
    const bool allSent = unsent_ == items_.end();
    items_.splice(items_.end(), staged);
    if (allSent) unsent_ = first;
}

bool SendList::removeFirstOfType(uint8_t type) {
    for (Position item = items_.begin(); item != items_.end(); ++item) {
        if (item->head.MsgType != type) continue;
        erase(item);
        return true;
    }
    return false;
}

void SendList::clear() {
    items_.clear();
    unsent_ = items_.end();
    count_ = 0;
    bytes_ = 0;
}

bool SendList::transmit(SendItem& item, const AckContext& context) {
    const uint8_t before = item.head.send;
    if (before < UINT8_MAX) ++item.head.send;
    if (!context.sender.send(item)) {
        item.head.send = before;
        return false;
    }
    item.sentUs = context.nowUs;
    item.windowAtSend = context.window;
    return true;
}

bool SendList::transmitNextUnsent(const AckContext& context) {
    // A FIN waits until it is the last packet out; the send cycle sends it.
    if (unsent_ == items_.end() || unsent_->head.MsgType == RDT_MSG_FIN) return false;
    if (!transmit(*unsent_, context)) return false;
    ++unsent_;
    return true;
}

SendList::Position SendList::erase(Position item) {
    if (item == unsent_) ++unsent_;
    --count_;
    bytes_ -= item->head.Size;
    return items_.erase(item);
}

void SendList::finish(Position item, int followUps, const AckContext& context) {
    const uint16_t windowAtSend = item->windowAtSend;
    takeRoundTripSample(context.roundTrip, item->sentUs, item->head.send, context.nowUs);
    erase(item);
    for (int sent = 0; sent < followUps && context.window >= windowAtSend; ++sent) {
        if (!transmitNextUnsent(context)) break;
    }
}

void SendList::acknowledge(U64 id, bool markOlder, const AckContext& context) {
    // An urgent packet goes out ahead of its turn, so one that went out may lie beyond the first unsent.
    for (Position item = items_.begin(); item != items_.end(); ++item) {
        const bool sent = item->head.send > 0;
        if (item->head.ID == id) {
            if (sent) finish(item, 1, context);
            return;
        }
        if (item->head.ID > id) return;
        if (markOlder && sent) markForResend(*item);
    }
}

void SendList::acknowledgeThrough(U64 id, const AckContext& context) {
    int removed = 0;
    Position item = items_.begin();
    for (; item != unsent_ && item->head.ID < id; ++removed) item = erase(item);
    if (item != unsent_ && item->head.ID == id) finish(item, removed + 1, context);
}

void SendList::acknowledgeRange(const SackRange& range, const AckContext& context) {
    int removed = 0;
    Position item = items_.begin();
    while (item != unsent_) {
        if (item->head.ID < range.start) {
            markForResend(*item);
            ++item;
        } else if (item->head.ID < range.end) {
            item = erase(item);
            ++removed;
        } else {
            if (item->head.ID == range.end) finish(item, removed + 1, context);
            return;
        }
    }
}

}  // namespace pelx::rdt
