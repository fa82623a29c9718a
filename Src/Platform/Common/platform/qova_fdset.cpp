#include "qova_fdset.h"

#include <algorithm>

#include "allocation.h"
#include "qova_log.h"

namespace {

constexpr pelx::LogSource kLog{MODULE_GLOBAL, "TPlatform"};

static_assert(QOVA_FD_SETSIZE <= FD_SETSIZE);

/// Indexed by qova_fdset_events_t.
constexpr fd_set qova_fdset_t::*kSetOf[] = {&qova_fdset_t::read_fdsets, &qova_fdset_t::write_fdsets,
                                            &qova_fdset_t::except_fdsets};

bool namesASet(const qova_fdset_t* sets, qova_fdset_events_t event) {
    return sets != nullptr && event <= QOVA_FD_EVENT_EXCEPT;
}

bool fits(int32_t fd) {
    return fd >= 0 && fd < QOVA_FD_SETSIZE;
}

}  // namespace

terror_t qova_platform_fdset_new(qova_fdset_t** sets) {
    if (sets == nullptr) return TERROR_EINVAL;
    *sets = pelx::create<qova_fdset_t>();
    return *sets != nullptr ? qova_platform_fdset_zero(*sets) : TERROR_ENOMEM;
}

terror_t qova_platform_fdset_del(qova_fdset_t* sets) {
    if (sets == nullptr) return TERROR_EINVAL;
    pelx::destroy(sets);
    return TERROR_OK;
}

terror_t qova_platform_fdset_zero(qova_fdset_t* sets) {
    if (sets == nullptr) return TERROR_EINVAL;
    *sets = {.max_fd = -1, .select_result = -1};
    return TERROR_OK;
}

terror_t qova_platform_fdset_set(qova_fdset_t* sets, int32_t fd, qova_fdset_events_t event) {
    if (!namesASet(sets, event)) return TERROR_EINVAL;
    if (fd >= QOVA_FD_SETSIZE) LOG_W("[%s] fd[%d] > QOVA_FD_SETSIZE[%d]", __func__, fd, QOVA_FD_SETSIZE);
    if (!fits(fd)) return TERROR_EINVAL;
    FD_SET(fd, &(sets->*kSetOf[event]));
    sets->max_fd = std::max(sets->max_fd, fd);
    return TERROR_OK;
}

terror_t qova_platform_fdset_clr(qova_fdset_t* sets, int32_t fd, qova_fdset_events_t event) {
    if (!namesASet(sets, event) || !fits(fd)) return TERROR_EINVAL;
    FD_CLR(fd, &(sets->*kSetOf[event]));
    return TERROR_OK;
}

terror_t qova_platform_fdset_events_copy(qova_fdset_t* destination, const qova_fdset_t* source,
                                         qova_fdset_events_t event) {
    if (!namesASet(destination, event) || source == nullptr) return TERROR_EINVAL;
    destination->*kSetOf[event] = source->*kSetOf[event];
    destination->max_fd = std::max(destination->max_fd, source->max_fd);
    return TERROR_OK;
}

int32_t qova_platform_fdset_select(qova_fdset_t* sets, int32_t timeoutMs) {
    if (sets == nullptr) return -1;
    timeval wait{timeoutMs / 1000, suseconds_t{timeoutMs % 1000} * 1000};
    sets->select_result = select(sets->max_fd + 1, &sets->read_fdsets, &sets->write_fdsets,
                                 &sets->except_fdsets, timeoutMs >= 0 ? &wait : nullptr);
    return sets->select_result;
}

bool qova_platform_fdset_isset(const qova_fdset_t* sets, int32_t fd, qova_fdset_events_t event) {
    if (!namesASet(sets, event) || !fits(fd)) return false;
    return sets->select_result > 0 && FD_ISSET(fd, &(sets->*kSetOf[event]));
}
