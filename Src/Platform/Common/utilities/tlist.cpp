#include "tlist.h"

#include "allocation.h"
#include "qova_log.h"

/// A macro, so that the trace names the function that failed.
#define TRACED(code) (LOG_FAILED_CALL(code), (code))

namespace {

constexpr pelx::LogSource kLog{MODULE_GLOBAL, "TLink_List"};

/// Links a new node in front of `next`, or at the tail when that is null. False without memory.
bool linkBefore(tlist_t& list, tlistNode_t* next, void* data) {
    tlistNode_t*& backLink = next != nullptr ? next->prev : list.tail;
    auto* node = pelx::create<tlistNode_t>(tlistNode_t{data, next, backLink});
    if (node == nullptr) return false;
    (node->prev != nullptr ? node->prev->next : list.head) = node;
    backLink = node;
    ++list.length;
    return true;
}

tlistNode_t* nodeAt(const tlist_t* list, int32_t index) {
    if (index < 0) return nullptr;
    tlistNode_t* node = tlistHead(list);
    for (; node != nullptr && index > 0; --index) node = node->next;
    return node;
}

}  // namespace

tlist_t* tlistNew() {
    auto* list = pelx::create<tlist_t>();
    if (list == nullptr) LOG_FAILED_CALL(-TERROR_ENOMEM);
    return list;
}

terror_t tlistDestroy(tlist_t* list) {
    if (list == nullptr) return -TERROR_EINVAL;
    tlistRemoveall(list);
    pelx::destroy(list);
    return TERROR_OK;
}

terror_t tlistAppend(tlist_t* list, void* data) {
    if (list == nullptr) return TRACED(-TERROR_EINVAL);
    return linkBefore(*list, nullptr, data) ? TERROR_OK : TRACED(-TERROR_ENOMEM);
}

terror_t tlistPrepend(tlist_t* list, void* data) {
    if (list == nullptr) return TRACED(-TERROR_EINVAL);
    return linkBefore(*list, list->head, data) ? TERROR_OK : TRACED(-TERROR_ENOMEM);
}

terror_t tlistInsert(tlist_t* list, void* data, int32_t index) {
    if (list == nullptr) return TRACED(-TERROR_EINVAL);
    tlistNode_t* next = nodeAt(list, index);
    if (next == nullptr && index != 0) return TRACED(-TERROR_ELNRNG);
    return linkBefore(*list, next, data) ? TERROR_OK : TRACED(-TERROR_ENOMEM);
}

terror_t tlistRemove(tlist_t* list, const void* data) {
    if (list == nullptr) return TRACED(-TERROR_EINVAL);
    tlistNode_t* node = tlistFind(list, data);
    return node != nullptr ? tlistRemoveNode(list, node) : -TERROR_ENOENT;
}

terror_t tlistRemoveNode(tlist_t* list, tlistNode_t* node) {
    if (list == nullptr || node == nullptr) return TRACED(-TERROR_EINVAL);
    (node->prev != nullptr ? node->prev->next : list->head) = node->next;
    (node->next != nullptr ? node->next->prev : list->tail) = node->prev;
    --list->length;
    pelx::destroy(node);
    return TERROR_OK;
}

terror_t tlistRemoveall(tlist_t* list) {
    if (list == nullptr) return TRACED(-TERROR_EINVAL);
    for (tlistNode_t* node = list->head; node != nullptr;) pelx::destroy(std::exchange(node, node->next));
    *list = {};
    return TERROR_OK;
}

int32_t tlistLength(const tlist_t* list) {
    return list != nullptr ? list->length : 0;
}

tlistNode_t* tlistHead(const tlist_t* list) {
    return list != nullptr ? list->head : nullptr;
}

tlistNode_t* tlistTail(const tlist_t* list) {
    return list != nullptr ? list->tail : nullptr;
}

tlistNode_t* tlistFind(const tlist_t* list, const void* data) {
    if (list == nullptr) LOG_FAILED_CALL(-TERROR_EINVAL);
    tlistNode_t* node = tlistHead(list);
    while (node != nullptr && node->data != data) node = node->next;
    return node;
}

void* tlistAtIndex(const tlist_t* list, int32_t index) {
    const tlistNode_t* node = nodeAt(list, index);
    return node != nullptr ? node->data : nullptr;
}

terror_t tlistForeach(const tlist_t* list, tlistVisitFunc_t func, void* user) {
    if (list == nullptr || func == nullptr) return TRACED(-TERROR_EINVAL);
    for (tlistNode_t* node = list->head; node != nullptr;) func(std::exchange(node, node->next)->data, user);
    return TERROR_OK;
}
