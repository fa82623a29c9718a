// The task manager: periodic callbacks, all run on the thread "pelx_taskmgr" with gTaskLock held.
// Any thread may create and delete tasks, and so may a callback, even its own.
#pragma once

#include <atomic>
#include <cstdint>
#include <ctime>

#include "pelx/export.h"
#include "sync.h"

/// Names one task for the life of the process. It is no address and is never given out twice, so a
/// handle that outlives its task is harmless. Null names no task.
using qova_task_t = struct qova_task_handle*;

/// bLastRun marks the final call of a task whose alive time is over. The result is ignored.
using taskInvokeCB = int32_t (*)(qova_task_t nTaskId, uint32_t nMs, uint16_t nPriority, void* pUserArg,
                                 bool bLastRun);

inline constexpr int32_t QOVA_TASKMNG_NO_THREAD = -2;

PELX_BEGIN_EXPORTS

/// Comes before every lock that a callback takes: who holds one of those must not create or delete a task.
/// A new task may run before its creator has the handle; hold this lock to store the handle first.
/// It can be taken whether or not the manager runs.
extern pelx::Mutex gTaskLock;

/// The tick at the end of the thread's latest pass, for an observer that wants to see it alive.
extern std::atomic<time_t> gPELXSktaskMgrTS;

/// Takes a reference on the manager; the first starts its thread. 0 or QOVA_TASKMNG_NO_THREAD.
/// Calls of this and of qova_TaskMng_DeInit must not overlap.
int32_t qova_TaskMng_Init();

/// Drops a reference; the last joins the thread and frees every task without a last run.
/// Not to be called with gTaskLock held.
void qova_TaskMng_DeInit();

/// Calls back at once and then every nMs, until the first call that is nAliveMs after the first of all
/// (0: for ever). nPriority is only handed on. Null when the manager is stopped or memory runs out.
qova_task_t qova_TaskMng_Create(uint32_t nMs, uint32_t nAliveMs, uint16_t nPriority, taskInvokeCB callback,
                                void* arg);

/// Waits for a running pass, so the callback's argument may be freed afterwards.
/// 1 when this call ended the task, 0 for a null or dead handle.
int32_t qova_TaskMng_Delete(qova_task_t task);
int32_t qova_TaskMng_Delete_Now(qova_task_t task);

/// Deletes the task that the variable names, and clears the variable, all under gTaskLock.
void qova_TaskMng_DeleteIfExist(qova_task_t* task);

/// Makes the task due at once; its alive time runs on. 1, or 0 for a null or dead handle.
int32_t qova_TaskMng_ResetTimeCounter(qova_task_t task);

PELX_END_EXPORTS
