#include "qova_list.h"

#include "allocation.h"
#include "pelx/common.h"
#include "sync.h"

namespace {

struct QovaListNode {
    void* value = nullptr;
    QovaListNode* next = nullptr;
};

struct QovaListPrivate {
    QovaList parent{};
    pelx::Mutex lock;
    QovaListNode* head = nullptr;
    QovaListNode* tail = nullptr;
};
static_assert(std::is_standard_layout_v<QovaListPrivate>);

QovaListPrivate& wholeOf(QovaList* list) {
    return *reinterpret_cast<QovaListPrivate*>(list);
}

int32_t pushBack(QovaList* list, void* value) {
    if (list == nullptr || value == nullptr) return QOVA_ER_INVALID_ARG;
    auto* node = pelx::create<QovaListNode>(QovaListNode{value});
    if (node == nullptr) return QOVA_ER_MEM_INSUFFICIENT;

    QovaListPrivate& queue = wholeOf(list);
    const pelx::Lock lock(queue.lock);
    (queue.tail != nullptr ? queue.tail->next : queue.head) = node;
    queue.tail = node;
    return QOVA_ER_NoERROR;
}

void* popFront(QovaList* list) {
    if (list == nullptr) return nullptr;
    QovaListPrivate& queue = wholeOf(list);
    const pelx::Lock lock(queue.lock);
    const pelx::Owned<QovaListNode> node(queue.head);
    if (!node) return nullptr;
    queue.head = node->next;
    if (queue.head == nullptr) queue.tail = nullptr;
    return node->value;
}

}  // namespace

int32_t QovaListNew(QovaList** list) {
    if (list == nullptr) return QOVA_ER_INVALID_ARG;
    auto* queue = pelx::create<QovaListPrivate>();
    if (queue == nullptr) return QOVA_ER_MEM_INSUFFICIENT;
    queue->parent = {pushBack, popFront};
    *list = &queue->parent;
    return QOVA_ER_NoERROR;
}

void QovaListDelete(QovaList* list) {
    if (list == nullptr) return;
    while (popFront(list) != nullptr) {
    }
    pelx::destroy(&wholeOf(list));
}
