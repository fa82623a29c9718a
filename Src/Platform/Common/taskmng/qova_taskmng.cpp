#include "qova_taskmng.h"

#include <utility>

#include "qova_log.h"
#include "task_tree.h"
#include "thread.h"

using pelx::Lock;

pelx::Mutex gTaskLock;
std::atomic<time_t> gPELXSktaskMgrTS{0};

namespace {

constexpr pelx::LogSource kLog{MODULE_GLOBAL, "TASK_MGR"};

// Only initialisation and de-initialisation touch these two.
pelx::Thread gTaskID;
int32_t gTaskRef = 0;

// Guarded by gTaskLock. The event is only raised under it, too.
bool g_TaskMngRunning = false;
pelx::Event gScheduleChanged;

void stopRunning() {
    const Lock lock(gTaskLock);
    g_TaskMngRunning = false;
    gScheduleChanged.notify();
}

void* qova_TaskMng_Run(void* /*unused*/) {
    qova_platform_set_thread_name("pelx_taskmgr");
    for (;;) {
        uint32_t seen = 0;
        uint32_t waitMs = 0;
        {
            const Lock lock(gTaskLock);
            if (!g_TaskMngRunning) return nullptr;
            Task_RunAction(e_TaskRunCB);
            Task_RunAction(e_TaskGetWait);
            waitMs = g_MinMs;
            seen = gScheduleChanged.notices();
        }
        gPELXSktaskMgrTS = qova_platform_GetTickCount();
        gScheduleChanged.waitForNotice(seen, pelx::Deadline::afterMs(waitMs));
    }
}

void releaseAllTasks() {
    const Lock lock(gTaskLock);
    Task_RunAction(e_TaskRelease);
}

}  // namespace

int32_t qova_TaskMng_Init() {
    if (gTaskRef == 0) {
        // Held so that no task is accepted by a manager whose thread then fails to start.
        const Lock lock(gTaskLock);
        if (!gTaskID.start(qova_TaskMng_Run, nullptr)) return QOVA_TASKMNG_NO_THREAD;
        g_TaskMngRunning = true;
    }
    LOG_I("Task manager init");
    ++gTaskRef;
    return 0;
}

void qova_TaskMng_DeInit() {
    if (gTaskRef == 0 || --gTaskRef > 0) return;
    stopRunning();
    gTaskID.join();
    releaseAllTasks();
    LOG_I("Task manager deinit");
}

qova_task_t qova_TaskMng_Create(uint32_t nMs, uint32_t nAliveMs, uint16_t nPriority, taskInvokeCB callback,
                                void* arg) {
    const Lock lock(gTaskLock);
    if (!g_TaskMngRunning || callback == nullptr) return nullptr;
    qova_task_t task = pelx::addTask({.tvAliveMs = nAliveMs,
                                      .nMs = nMs,
                                      .nPriority = nPriority,
                                      .pfxTaskCB = callback,
                                      .pTaskCBArg = arg,
                                      .dueAtOnce = true});
    if (task == nullptr) return nullptr;
    LOG_D("[Task] create ID %p", static_cast<void*>(task));
    gScheduleChanged.notify();
    return task;
}

int32_t qova_TaskMng_Delete(qova_task_t task) {
    const Lock lock(gTaskLock);
    PST_TaskInfo record = pelx::findTask(task);
    if (record == nullptr) return 0;
    pelx::markTaskDeleted(*record);
    qova_TaskMng_Purge();
    LOG_D("[Task] delete ID %p", static_cast<void*>(task));
    return 1;
}

int32_t qova_TaskMng_Delete_Now(qova_task_t task) {
    LOG_D("[%s] delete task at %d", __func__, __LINE__);
    return qova_TaskMng_Delete(task);
}

void qova_TaskMng_DeleteIfExist(qova_task_t* task) {
    const Lock lock(gTaskLock);
    if (task != nullptr) qova_TaskMng_Delete(std::exchange(*task, nullptr));
}

int32_t qova_TaskMng_ResetTimeCounter(qova_task_t task) {
    const Lock lock(gTaskLock);
    PST_TaskInfo record = pelx::findTask(task);
    if (record == nullptr) return 0;
    record->dueAtOnce = true;
    gScheduleChanged.notify();
    return 1;
}
