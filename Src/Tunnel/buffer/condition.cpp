// The wake-up condition of the tunnel's data plane. Any thread.
#include "buffer/condition.h"

#include <ctime>

namespace {

constexpr long kNanosPerSecond = 1'000'000'000;
constexpr long kNanosPerMilli = 1'000'000;
constexpr int32_t kMillisPerSecond = 1000;

}  // namespace

int32_t PELX_Condition_Initialize(PELX_Condition* condition) {
    if (qova_platform_mutex_init(&condition->mutex_) != 0) return 1;
    pthread_condattr_t attributes;
    pthread_condattr_init(&attributes);
    // Not the time of day: setting the clock must neither stretch nor cut a wait.
    pthread_condattr_setclock(&attributes, CLOCK_MONOTONIC);
    const int32_t result = pthread_cond_init(&condition->cv_, &attributes);
    pthread_condattr_destroy(&attributes);
    if (result != 0) qova_platform_mutex_destroy(&condition->mutex_);
    return result;
}

int32_t PELX_Condition_Deinitialize(PELX_Condition* condition) {
    const bool mutexFailed = qova_platform_mutex_destroy(&condition->mutex_) != 0;
    const int32_t result = pthread_cond_destroy(&condition->cv_);
    return mutexFailed ? 1 : result;
}

int32_t PELX_Condition_Lock(PELX_Condition* condition) {
    return qova_platform_mutex_lock(&condition->mutex_);
}

int32_t PELX_Condition_Unlock(PELX_Condition* condition) {
    return qova_platform_mutex_unlock(&condition->mutex_);
}

int32_t PELX_Condition_Trylock(PELX_Condition* condition) {
    return qova_platform_mutex_trylock(&condition->mutex_);
}

int32_t PELX_Condition_Wait(PELX_Condition* condition) {
    return pthread_cond_wait(&condition->cv_, &condition->mutex_);
}

int32_t PELX_Condition_TimedWait(PELX_Condition* condition, int32_t ms) {
    timespec until{};
    clock_gettime(CLOCK_MONOTONIC, &until);
    until.tv_sec += ms / kMillisPerSecond;
    until.tv_nsec += static_cast<long>(ms % kMillisPerSecond) * kNanosPerMilli;
    if (until.tv_nsec >= kNanosPerSecond) {
        until.tv_sec += 1;
        until.tv_nsec -= kNanosPerSecond;
    }
    return pthread_cond_timedwait(&condition->cv_, &condition->mutex_, &until);
}

int32_t PELX_Condition_Signal(PELX_Condition* condition) {
    return pthread_cond_signal(&condition->cv_);
}

int32_t PELX_Condition_Broadcast(PELX_Condition* condition) {
    return pthread_cond_broadcast(&condition->cv_);
}
