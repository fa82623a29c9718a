#include "session/session_tasks.h"

#include "allocation.h"
#include "core/core_log.h"
#include "session/session_record.h"

struct SESSION_TASK_LIST::Node {
    qova_task_t task;
    SESSION_TASK_TYPE type;
    Node* next;
};

namespace {

using Node = SESSION_TASK_LIST::Node;

template <class Test>
void removeNodes(SESSION_TASK_LIST& list, bool deleteTasks, Test matches) {
    list.pTail = nullptr;
    for (Node** link = &list.pHead; *link != nullptr;) {
        Node* node = *link;
        if (matches(*node)) {
            *link = node->next;
            if (deleteTasks) qova_TaskMng_Delete(node->task);
            pelx::destroy(node);
        } else {
            list.pTail = node;
            link = &node->next;
        }
    }
}

}  // namespace

bool SessionTaskAddNode(SESSION_TASK_LIST& list, SESSION_TASK_TYPE type, qova_task_t task) {
    Node* node = pelx::create<Node>(Node{task, type, nullptr});
    if (node == nullptr) return false;
    (list.pTail != nullptr ? list.pTail->next : list.pHead) = node;
    list.pTail = node;
    return true;
}

void SessionTaskDeleteNode(SESSION_TASK_LIST& list, qova_task_t task, bool deleteTask) {
    removeNodes(list, deleteTask, [task](const Node& node) { return node.task == task; });
}

void SessionTaskCleanNodesWithType(SESSION_TASK_LIST& list, SESSION_TASK_TYPE type) {
    removeNodes(list, true, [type](const Node& node) { return node.type == type; });
}

void SessionTaskCleanAllNodes(SESSION_TASK_LIST& list) {
    removeNodes(list, true, [](const Node&) { return true; });
}

bool pelx::addSessionTask(PRE_SESSION_INFO& record, const TaskPlan& plan, taskInvokeCB callback) {
    qova_task_t task = qova_TaskMng_Create(plan.periodMs, plan.lifetimeMs, 0, callback, &record);
    if (task != nullptr && SessionTaskAddNode(record.sTaskList, plan.type, task)) return true;

    // A task that is not listed would outlive its record.
    qova_TaskMng_Delete(task);
    LOG_E("[%s] qova_TaskMng_Create failed", __func__);
    return false;
}
