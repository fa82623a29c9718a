// The task that keeps sessions and their NAT mappings open, and ends those whose peer fell silent.
#pragma once

#include "qova_taskmng.h"

PELX_BEGIN_EXPORTS

/// Counts silence in runs, so its period must be one second.
int32_t _PELX_thread_Session_Alive(qova_task_t task, uint32_t periodMs, uint16_t priority, void* argument,
                                   bool lastRun);

PELX_END_EXPORTS
