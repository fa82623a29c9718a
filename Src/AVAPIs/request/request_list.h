// The list of a connection's requests that wait for their answers, in send order: each entry holds the
// address of one RequestItem on its caller's stack and the IO frame number of its request. Under the
// connection lock.
#pragma once

#include <cstdint>

#include "fifo/packet_fifo.h"
#include "pelx/export.h"
#include "request/request.h"

namespace pelx::av {

/// Appends the item as the entry of IO frame frmNo; false when memory ran out.
bool addRequestItem(packet_fifo_t* list, RequestItem* item, uint32_t frmNo);

/// Marks the item answered and wakes its caller.
void completeRequest(AVConn* conn, RequestItem* item, int32_t error);

}  // namespace pelx::av

PELX_BEGIN_EXPORTS

/// Takes the entry that an answer of ackOp completes out of the list, or null. Towards a peer of the record
/// form an answer pairs with the oldest request of its op; of the JSON form by serial, and an answer to a
/// later request of the same op drops the older ones, which the device will not answer any more.
RequestItem* _get_request_item(AVConn* conn, packet_fifo_t* list, uint32_t ackOp, uint32_t serial);

PELX_END_EXPORTS
