// The periodic tasks that belong to one session or half-open record, so that they end with it.
// Every function needs the ControlLock.
#pragma once

#include "core/locks.h"
#include "qova_taskmng.h"

struct PRE_SESSION_INFO;

enum SESSION_TASK_TYPE : uint32_t {
    SESSION_TASK_LAN_SEARCH,
    SESSION_TASK_UDP_PRECONNECT,
    SESSION_TASK_UDP_P2P,
    SESSION_TASK_UDP_RELAY,
    SESSION_TASK_TCP_CONNECT,
    SESSION_TASK_TCP_P2P_SERV_CONNECT,
    SESSION_TASK_CLIENT_CONNECTING,
    SESSION_TASK_QUERY_DEVICE,
    SESSION_TASK_CHECK_P2P,
    SESSION_TASK_DEVICE_SESSION_RECYCLE,
    SESSION_TASK_DEVICE_LOGIN,
    SESSION_TASK_CHECK_DEV_ON_LINE,
    SESSION_TASK_QUERY_DEVICE_FOR_DEVICE_ON_LINE,
    SESSION_TASK_KNOCK_R,
};

struct SESSION_TASK_LIST {
    struct Node;

    Node* pHead = nullptr;
    Node* pTail = nullptr;
};
using SessionTaskList_s = SESSION_TASK_LIST;

PELX_BEGIN_EXPORTS

[[nodiscard]] bool SessionTaskAddNode(SESSION_TASK_LIST& list, SESSION_TASK_TYPE type, qova_task_t task);
void SessionTaskDeleteNode(SESSION_TASK_LIST& list, qova_task_t task, bool deleteTask);
void SessionTaskCleanNodesWithType(SESSION_TASK_LIST& list, SESSION_TASK_TYPE type);
void SessionTaskCleanAllNodes(SESSION_TASK_LIST& list);

PELX_END_EXPORTS

namespace pelx {

/// One run of a session's task.
struct Tick {
    uint32_t periodMs;
    bool last;  ///< The task's lifetime is over.
};

enum class TaskVerdict : bool { kGoOn, kDone };

struct TaskPlan {
    SESSION_TASK_TYPE type;
    uint32_t periodMs;
    uint32_t lifetimeMs;  ///< 0 for ever.
};

/// Creates a task and lists it in the record; logs a failure.
[[nodiscard]] bool addSessionTask(PRE_SESSION_INFO& record, const TaskPlan& plan, taskInvokeCB callback);

/// Runs `TaskVerdict Step(Record&, Tick)` as a task of the record: under the ControlLock, first at once, and
/// until it is done, has had its last run or the record is released. A step may release its record.
template <auto Step, class Record>
[[nodiscard]] bool startSessionTask(Record& record, const TaskPlan& plan) {
    return addSessionTask(record, plan,
                          [](qova_task_t task, uint32_t periodMs, uint16_t, void* argument, bool last) {
                              const ControlLock lock;
                              auto& owner = static_cast<Record&>(*static_cast<PRE_SESSION_INFO*>(argument));
                              const bool done = Step(owner, Tick{periodMs, last}) == TaskVerdict::kDone;
                              if (done || last) {
                                  SessionTaskDeleteNode(owner.sTaskList, task, !last);
                                  gProgress.notify();
                              }
                              return int32_t{0};
                          });
}

}  // namespace pelx
