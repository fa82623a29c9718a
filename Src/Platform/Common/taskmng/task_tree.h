// The task records, the tree that holds them by ID, and the walks that run and free them.
// The caller of every function here holds gTaskLock.
#pragma once

#include "qova_bst.h"
#include "qova_taskmng.h"

struct ST_TaskInfo {
    uint32_t nID;                ///< From 1; free again once the record is purged.
    qova_TickCount_t tvStart;    ///< Of the first call.
    qova_TickCount_t tvLast;     ///< Of the latest call.
    qova_TickCount_t tvAliveMs;  ///< 0 for ever.
    uint32_t nMs;
    uint16_t nPriority;
    taskInvokeCB pfxTaskCB;  ///< Null marks a deleted task.
    void* pTaskCBArg;
    qova_task_t handle;
    // Any value is a valid tick, so none can stand for "not yet".
    bool started;
    bool dueAtOnce;
};
using PST_TaskInfo = ST_TaskInfo*;

enum eTask_SearchMode : int32_t {
    e_TaskNone,
    e_TaskRelease,  ///< Deletes every task.
    e_TaskRunCB,    ///< Calls the tasks that are due.
    e_TaskGetWait,  ///< Sets g_MinMs.
};

PELX_BEGIN_EXPORTS

extern qova_bst_node* TaskRoot;

/// How long the thread may sleep before a task is due, from 1 to 1000 ms.
extern uint32_t g_MinMs;

/// One walk over all tasks, then a purge. Counts the tasks that it called.
int32_t Task_RunAction(eTask_SearchMode mode);
int32_t Task_RootAction(qova_bst_node* node, int32_t mode);

/// Frees the deleted tasks and counts them; does nothing inside a walk.
int32_t qova_TaskMng_Purge();

/// The smallest ID that no record holds.
uint32_t Task_GetNextID();
int32_t Task_Compare(const void* left, const void* right);
int32_t Task_IsDeleted(const void* task);

PELX_END_EXPORTS

namespace pelx {

/// Enters a copy of the record under a new ID and handle. Null when there is no room.
qova_task_t addTask(const ST_TaskInfo& record);

/// Null unless the handle's task is live.
PST_TaskInfo findTask(qova_task_t handle);

/// The task is never called again. Its record stays until a purge, as a walk may be standing on it.
void markTaskDeleted(ST_TaskInfo& task);

}  // namespace pelx
