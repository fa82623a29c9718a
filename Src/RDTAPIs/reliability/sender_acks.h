// What the sender does with the acknowledgements that come back: it takes the packets off its send list,
// marks those reported missing for one early resend, and lets new ones out as the window allows. On the
// receive dispatch, under the RDT table lock; the caller arms the watchdog.
#pragma once

#include "protocol/packet_head.h"
#include "reliability/send_list.h"

namespace pelx::rdt {

/// DATA_ACK or URGENT_DATA_ACK. A peer of a newer revision answers single packets only for the oldest one
/// it misses, so a DATA_ACK from it means the older packets still out were lost.
void handle_RDT_MSG_DATA_ACK(const RDTPacketHead_t& head, uint8_t peerRevision, SendList& list,
                             const AckContext& context);

/// DATA_ACK2.
void handle_RDT_MSG_DATA_ACK2(const RDTPacketHead_t& head, SendList& list, const AckContext& context);

/// DATA_SACK2. False, and no change, when its body does not hold the ranges that it counts.
bool handle_RDT_MSG_DATA_SACK2(const Datagram& datagram, int32_t rdtId, SendList& list,
                               const AckContext& context);

}  // namespace pelx::rdt
