// Starts and ends the four tasks that run for as long as the device is logged in.
#pragma once

#include "qova_taskmng.h"

PELX_BEGIN_EXPORTS

/// Guarded by gTaskLock.
extern qova_task_t gThread_Login;
extern qova_task_t gResolveMasterTask;
extern qova_task_t gUpdateVPGTask;
extern qova_task_t gThread_KeepNAT;

/// 0, or PELX_ER_CONNECTION_MANAGER_FAILED with none of them running.
int32_t CreateLoginTasks();

PELX_END_EXPORTS

namespace pelx {

/// Only the task that renews the registration; one that exists is replaced. False when that fails.
[[nodiscard]] bool startLoginTask();

void stopLoginTasks();

}  // namespace pelx
