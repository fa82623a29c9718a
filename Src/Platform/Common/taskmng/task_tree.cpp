#include "task_tree.h"

#include <algorithm>

#include "allocation.h"
#include "qova_log.h"

qova_bst_node* TaskRoot = nullptr;
uint32_t g_MinMs = 0;

namespace {

constexpr pelx::LogSource kLog{MODULE_GLOBAL, "TASK_MGR"};

// The thread sleeps until the next task is due. Periods go on while the system is suspended and sleeps do
// not, so a task that fell due meanwhile is only seen by looking: this often, which an idle device pays
// for in wake-ups.
constexpr uint32_t kLongestWaitMs = 1000;
// Even when a task is overdue, other threads get their turn at the lock.
constexpr uint32_t kShortestWaitMs = 1;
// A task with a shorter period does not wake the thread more often than this.
constexpr uint32_t kShortestPeriodMs = 5;

// A handle is the task's serial number above its ID: the ID finds the record, the serial tells it from
// every other that had this ID.
constexpr int kIdBits = 20;
constexpr uintptr_t kHighestId = (uintptr_t{1} << kIdBits) - 1;
static_assert(sizeof(qova_task_t) == sizeof(uint64_t));

int32_t __nTask_walk = 0;
int32_t __nTask_Deleted = 0;
uintptr_t __nTask_Total = 0;

ST_TaskInfo& taskAt(const qova_bst_node* node) {
    return *static_cast<PST_TaskInfo>(node->data);
}

uint32_t firstFreeId(const qova_bst_node* node, uint32_t candidate) {
    for (; node != nullptr; node = node->right) {
        candidate = firstFreeId(node->left, candidate);
        if (taskAt(node).nID != candidate) break;
        ++candidate;
    }
    return candidate;
}

bool runIfDue(ST_TaskInfo& task) {
    const qova_TickCount_t now = qova_platform_GetTickCount();
    if (!task.dueAtOnce && now - task.tvLast < task.nMs) return false;

    if (!task.started) task.tvStart = now;
    task.tvLast = now;
    task.started = true;
    task.dueAtOnce = false;

    const bool lastRun = task.tvAliveMs != 0 && now - task.tvStart >= task.tvAliveMs;
    task.pfxTaskCB(task.handle, task.nMs, task.nPriority, task.pTaskCBArg, lastRun);
    if (lastRun) qova_TaskMng_Delete_Now(task.handle);
    return true;
}

uint32_t msUntilDue(const ST_TaskInfo& task) {
    const uint32_t period = std::max(task.nMs, kShortestPeriodMs);
    const uint32_t elapsed = qova_platform_GetTickCount() - task.tvLast;
    return task.dueAtOnce || elapsed >= period ? 0 : period - elapsed;
}

}  // namespace

int32_t Task_Compare(const void* left, const void* right) {
    return static_cast<int32_t>(static_cast<const ST_TaskInfo*>(left)->nID -
                                static_cast<const ST_TaskInfo*>(right)->nID);
}

int32_t Task_IsDeleted(const void* task) {
    return static_cast<const ST_TaskInfo*>(task)->pfxTaskCB == nullptr ? 1 : 0;
}

uint32_t Task_GetNextID() {
    return firstFreeId(TaskRoot, 1);
}

qova_task_t pelx::addTask(const ST_TaskInfo& record) {
    Owned<ST_TaskInfo> task = makeOwned<ST_TaskInfo>(record);
    if (!task) return nullptr;
    task->nID = Task_GetNextID();
    if (task->nID > kHighestId || !qova_bst_insert(&TaskRoot, Task_Compare, task.get())) return nullptr;

    // NOLINTNEXTLINE(performance-no-int-to-ptr): a handle is never dereferenced
    task->handle = reinterpret_cast<qova_task_t>(++__nTask_Total << kIdBits | task->nID);
    return task.release()->handle;
}

PST_TaskInfo pelx::findTask(qova_task_t handle) {
    const ST_TaskInfo key{.nID = static_cast<uint32_t>(reinterpret_cast<uintptr_t>(handle) & kHighestId)};
    const qova_bst_node* node = *qova_bst_search(&TaskRoot, Task_Compare, &key);
    if (node == nullptr) return nullptr;
    ST_TaskInfo& task = taskAt(node);
    return task.handle == handle && Task_IsDeleted(&task) == 0 ? &task : nullptr;
}

void pelx::markTaskDeleted(ST_TaskInfo& task) {
    task.pfxTaskCB = nullptr;
    task.pTaskCBArg = nullptr;
    ++__nTask_Deleted;
}

int32_t qova_TaskMng_Purge() {
    if (__nTask_walk > 0 || __nTask_Deleted == 0) return 0;
    __nTask_Deleted = 0;
    return qova_bst_walk_purge(&TaskRoot, Task_IsDeleted);
}

int32_t Task_RootAction(qova_bst_node* node, int32_t mode) {
    ST_TaskInfo& task = taskAt(node);
    if (Task_IsDeleted(&task) != 0) return 0;
    switch (mode) {
        case e_TaskRunCB:
            return runIfDue(task) ? 1 : 0;
        case e_TaskGetWait:
            g_MinMs = std::clamp(msUntilDue(task), kShortestWaitMs, g_MinMs);
            return 0;
        case e_TaskRelease:
            LOG_D("[%s] delete task at %d", __func__, __LINE__);
            qova_TaskMng_Delete(task.handle);
            return 0;
        default:
            return 0;
    }
}

int32_t Task_RunAction(eTask_SearchMode mode) {
    if (mode == e_TaskGetWait) g_MinMs = kLongestWaitMs;
    ++__nTask_walk;
    const int32_t called = qova_bst_walkpre(TaskRoot, Task_RootAction, mode);
    --__nTask_walk;
    qova_TaskMng_Purge();
    return called;
}
