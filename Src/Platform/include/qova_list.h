// A first-in, first-out queue of pointers with a lock of its own, for handing work from any thread to
// another. It never owns what the pointers point at.
#pragma once

#include <cstdint>

#include "pelx/export.h"

struct QovaList {
    /// QOVA_ER_INVALID_ARG for a null value, QOVA_ER_MEM_INSUFFICIENT without memory.
    int32_t (*pushBack)(QovaList* list, void* value);
    /// Null when the queue is empty.
    void* (*popFront)(QovaList* list);
};

PELX_BEGIN_EXPORTS

int32_t QovaListNew(QovaList** list);

/// Values still queued are forgotten, so their owner drains the queue first.
void QovaListDelete(QovaList* list);

PELX_END_EXPORTS
