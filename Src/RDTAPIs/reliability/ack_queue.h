// The answers of single messages (heartbeats, data, FIN, abort) waiting for the send cycle, first in first
// out. The receive dispatch pushes and the send thread drains, each under the queue's own mutex, which is
// taken alone.
#pragma once

#include <cstdint>

#include "protocol/packet_head.h"
#include "qova_platform.h"
#include "tlist.h"

struct rdt_pkt_node_s {
    st_RDT_PacketHead header;
    void* body;          ///< Answers have none.
    uint64_t push_time;  ///< Microseconds of the time of day, when it was queued.
    uint64_t send_time;
    uint16_t window;
    uint8_t resend;
};
using rdt_pkt_node_t = rdt_pkt_node_s;

struct rdt_pkt_que_s {
    tlist_t* list;
    qova_Mutex_t mutex;
    const char* name;
};
using rdt_pkt_que_t = rdt_pkt_que_s;

PELX_BEGIN_EXPORTS

/// 0, or -1 without memory, when the queue cannot be used.
int32_t rdt_que_init(rdt_pkt_que_t* queue, const char* name);
/// Frees every node still queued.
int32_t rdt_que_destroy(rdt_pkt_que_t* queue);
/// 0 once queued; -1 without memory, or kAnswerQueueFull, when the node stays the caller's. A null node is
/// ignored.
int32_t rdt_que_push(rdt_pkt_que_t* queue, rdt_pkt_node_t* node);
/// The first node, now the caller's, or null.
int32_t rdt_que_pop(rdt_pkt_que_t* queue, rdt_pkt_node_t** node);

PELX_END_EXPORTS

namespace pelx::rdt {

class AckWriter;

/// Answers wait only for the send thread's next drain, so a queue this long means that nobody drains it
/// (the send thread has ended) or that the peer floods us: further answers are dropped, as the peer asks
/// for them again.
inline constexpr int32_t kMaxQueuedAnswers = 4096;
inline constexpr int32_t kAnswerQueueFull = -2;

/// __Send_ACK: queues the header; false without memory. A full queue drops it.
bool queueAnswerHeader(rdt_pkt_que_t& queue, const RDTPacketHead_t& header);

/// send_ack_que: writes every queued answer, and gives the last write's result (0 when none was queued).
int32_t send_ack_que(rdt_pkt_que_t& queue, AckWriter& writer);

}  // namespace pelx::rdt
