// The wake-up condition of the tunnel's data plane: a mutex joined with a condition variable, with which
// the message readers wake the sender. Any thread; the condition's own mutex guards what a waiter tests.
#pragma once

#include <pthread.h>

#include <cstdint>

#include "qova_platform_inline.h"

struct PELX_Condition {
    qova_Mutex_t mutex_;  ///< Recursive, as every mutex of the platform layer; held once by a waiter.
    pthread_cond_t cv_;   ///< On the monotonic clock.
};

/// 0; 1 when the mutex cannot be made, or the condition variable's error number.
int32_t PELX_Condition_Initialize(PELX_Condition* condition);
/// 1 when the mutex cannot be destroyed, else the condition variable's result.
int32_t PELX_Condition_Deinitialize(PELX_Condition* condition);
int32_t PELX_Condition_Lock(PELX_Condition* condition);
int32_t PELX_Condition_Unlock(PELX_Condition* condition);
/// 0 when it took the mutex; non-zero when another thread holds it.
int32_t PELX_Condition_Trylock(PELX_Condition* condition);
/// With the mutex held: waits until signalled. 0, or the error number.
int32_t PELX_Condition_Wait(PELX_Condition* condition);
/// With the mutex held: waits at most ms milliseconds. 0 when signalled, else the error number (ETIMEDOUT).
int32_t PELX_Condition_TimedWait(PELX_Condition* condition, int32_t ms);
/// Wakes one waiter.
int32_t PELX_Condition_Signal(PELX_Condition* condition);
/// Wakes every waiter.
int32_t PELX_Condition_Broadcast(PELX_Condition* condition);
