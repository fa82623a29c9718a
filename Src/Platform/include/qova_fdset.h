// The three descriptor sets of one select call. A triple belongs to one thread at a time.
// Failures are the positive TERROR_EINVAL or TERROR_ENOMEM: test for non-zero.
#pragma once

#include <sys/select.h>

#include "terror.h"

inline constexpr int32_t QOVA_FD_SETSIZE = 1024;

enum qova_fdset_events_t : uint32_t { QOVA_FD_EVENT_READ, QOVA_FD_EVENT_WRITE, QOVA_FD_EVENT_EXCEPT };

struct qova_fdset_t {
    fd_set read_fdsets;
    fd_set write_fdsets;
    fd_set except_fdsets;
    int32_t max_fd;         ///< The highest descriptor added since the last clear, or -1.
    int32_t select_result;  ///< Of the last select; -1 after a clear.
};

PELX_BEGIN_EXPORTS

terror_t qova_platform_fdset_new(qova_fdset_t** sets);
terror_t qova_platform_fdset_del(qova_fdset_t* sets);
terror_t qova_platform_fdset_zero(qova_fdset_t* sets);
terror_t qova_platform_fdset_set(qova_fdset_t* sets, int32_t fd, qova_fdset_events_t event);
terror_t qova_platform_fdset_clr(qova_fdset_t* sets, int32_t fd, qova_fdset_events_t event);
terror_t qova_platform_fdset_events_copy(qova_fdset_t* destination, const qova_fdset_t* source,
                                         qova_fdset_events_t event);

/// Leaves only the ready descriptors in the sets. A negative time-out waits without limit.
int32_t qova_platform_fdset_select(qova_fdset_t* sets, int32_t timeoutMs);

/// Whether the last select found the descriptor ready.
bool qova_platform_fdset_isset(const qova_fdset_t* sets, int32_t fd, qova_fdset_events_t event);

PELX_END_EXPORTS
