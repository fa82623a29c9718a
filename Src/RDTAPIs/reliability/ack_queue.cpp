/*
 * Holds answer headers between the thread that makes them and the one that writes them.
 * queueAnswerHeader wraps a header in a heap node and pushes it; send_ack_que pops nodes until
 * none is left, writes each and frees it. A node has one owner at a time: the maker until the push
 * succeeds, then the queue, then whoever popped it.
 */
#include "reliability/ack_queue.h"

#include "protocol/rdt_log.h"
#include "qova_platform_inline.h"
#include "reliability/acknowledgements.h"

namespace {

/// Holds the queue's mutex to the end of its scope.
class [[nodiscard]] QueueLock {
public:
    explicit QueueLock(rdt_pkt_que_t& queue) : mutex_(queue.mutex) { qova_platform_mutex_lock(&mutex_); }
    ~QueueLock() { qova_platform_mutex_unlock(&mutex_); }
    // A copy would unlock the same mutex twice.
    QueueLock(const QueueLock&) = delete;
    QueueLock& operator=(const QueueLock&) = delete;

private:
    qova_Mutex_t& mutex_;
};

}  // namespace

int32_t rdt_que_init(rdt_pkt_que_t* queue, const char* name) {
    *queue = {};
    // Only the pointer is kept, so the string must outlive the queue.
    queue->name = name;
    qova_platform_mutex_init(&queue->mutex);
    queue->list = tlistNew();
    return queue->list != nullptr ? 0 : -1;
}

// The inner scope releases the mutex before it is destroyed. No other thread may still use the
// queue by then.
int32_t rdt_que_destroy(rdt_pkt_que_t* queue) {
    {
        const QueueLock lock(*queue);
        for (tlistNode_t* node = tlistHead(queue->list); node != nullptr; node = node->next) {
            qova_platform_free(node->data);
        }
        tlistDestroy(queue->list);
        queue->list = nullptr;
    }
    qova_platform_mutex_destroy(&queue->mutex);
    *queue = {};
    return 0;
}

int32_t rdt_que_push(rdt_pkt_que_t* queue, rdt_pkt_node_t* node) {
    if (node == nullptr) return 0;
    node->push_time = qova_platform_GetCurrentMicroSecond();
    const QueueLock lock(*queue);
    // Checked under the same lock as the append, so concurrent pushes cannot exceed the limit.
    if (tlistLength(queue->list) >= pelx::rdt::kMaxQueuedAnswers) return pelx::rdt::kAnswerQueueFull;
    return tlistAppend(queue->list, node) == 0 ? 0 : -1;
}

int32_t rdt_que_pop(rdt_pkt_que_t* queue, rdt_pkt_node_t** node) {
    const QueueLock lock(*queue);
    tlistNode_t* first = tlistHead(queue->list);
    *node = first != nullptr ? static_cast<rdt_pkt_node_t*>(first->data) : nullptr;
    if (first != nullptr) tlistRemoveNode(queue->list, first);
    return 0;
}

namespace pelx::rdt {

bool queueAnswerHeader(rdt_pkt_que_t& queue, const RDTPacketHead_t& header) {
    Handle<rdt_pkt_node_t, qova_platform_free> node(
        static_cast<rdt_pkt_node_t*>(qova_platform_calloc(1, sizeof(rdt_pkt_node_t))));
    if (!node) return false;
    node->header = header;
    const int32_t pushed = rdt_que_push(&queue, node.get());
    if (pushed == kAnswerQueueFull) {
        LOG_V("answer type %u dropped, %d waiting", header.MsgType, kMaxQueuedAnswers);
        // A drop counts as success, since callers take false for a lack of memory; the handle
        // frees the node.
        return true;
    }
    if (pushed != 0) return false;
    (void)node.release();  // the queue's now
    return true;
}

int32_t send_ack_que(rdt_pkt_que_t& queue, AckWriter& writer) {
    int32_t result = 0;
    for (;;) {
        rdt_pkt_node_t* taken = nullptr;
        // The lock is held for the pop alone, so a slow write does not block those who push.
        rdt_que_pop(&queue, &taken);
        const Handle<rdt_pkt_node_t, qova_platform_free> node(taken);
        if (!node) break;
        uint8_t datagram[kHeaderBytes];
        ByteWriter out(datagram);
        writeHeader(out, node->header);
        result = writer.writeDirect(out.written());
        // A failed answer is not queued again; the loop goes on with the next.
        if (result < 0) LOG_W("fail to send an ack ! rc = %d !", result);
    }
    return result;
}

}  // namespace pelx::rdt
