// A doubly linked list of pointers. It takes no lock, and never owns what the pointers point at.
// A change answers -TERROR_EINVAL without a list and -TERROR_ENOMEM without memory; a query reads no
// list as an empty one.
#pragma once

#include "terror.h"

/// A walker that removes the node it stands on reads `next` first.
struct tlistNode_s {
    void* data;
    tlistNode_s* next;
    tlistNode_s* prev;
};
using tlistNode_t = tlistNode_s;

struct tlist_s {
    tlistNode_t* head;
    tlistNode_t* tail;
    int32_t length;
};
using tlist_t = tlist_s;

using tlistVisitFunc_t = void (*)(void* data, void* user);

PELX_BEGIN_EXPORTS

/// Null without memory.
tlist_t* tlistNew();
terror_t tlistDestroy(tlist_t* list);

terror_t tlistAppend(tlist_t* list, void* data);
terror_t tlistPrepend(tlist_t* list, void* data);
/// Inserts in front of the node at the index; -TERROR_ELNRNG when there is none, unless the index is 0.
terror_t tlistInsert(tlist_t* list, void* data, int32_t index);

/// Removes the first node that holds the pointer; -TERROR_ENOENT when none does.
terror_t tlistRemove(tlist_t* list, const void* data);
/// The node must belong to the list.
terror_t tlistRemoveNode(tlist_t* list, tlistNode_t* node);
terror_t tlistRemoveall(tlist_t* list);

int32_t tlistLength(const tlist_t* list);
tlistNode_t* tlistHead(const tlist_t* list);
tlistNode_t* tlistTail(const tlist_t* list);
tlistNode_t* tlistFind(const tlist_t* list, const void* data);
/// The data at the index, or null.
void* tlistAtIndex(const tlist_t* list, int32_t index);

/// From head to tail. The function may remove the node that it is called for, and no other.
terror_t tlistForeach(const tlist_t* list, tlistVisitFunc_t func, void* user);

PELX_END_EXPORTS
