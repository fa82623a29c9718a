// A first-in, first-out list that is linked through its items' `next`, so that adding one cannot fail.
// It neither owns the items nor takes a lock.
#pragma once

namespace pelx {

template <class Item>
class Chain {
public:
    Chain() = default;
    Chain(const Chain&) = delete;
    Chain& operator=(const Chain&) = delete;

    Item* front() const { return head_; }

    void pushBack(Item& item) {
        item.next = nullptr;
        *end_ = &item;
        end_ = &item.next;
    }

    /// Null when there is none.
    Item* popFront() {
        Item* first = head_;
        if (first != nullptr) remove(*first);
        return first;
    }

    /// Whether the item was there.
    bool remove(const Item& item) {
        Item** link = &head_;
        while (*link != nullptr && *link != &item) link = &(*link)->next;
        if (*link == nullptr) return false;
        *link = item.next;
        if (*link == nullptr) end_ = link;
        return true;
    }

private:
    Item* head_ = nullptr;
    Item** end_ = &head_;
};

}  // namespace pelx
