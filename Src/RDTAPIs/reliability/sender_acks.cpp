/*
 * Turns each kind of acknowledgement into the matching removal on the send list, which does the
 * marking, sampling and sending itself.
 */
#include "reliability/sender_acks.h"

#include "protocol/rdt_log.h"

namespace pelx::rdt {

void handle_RDT_MSG_DATA_ACK(const RDTPacketHead_t& head, uint8_t peerRevision, SendList& list,
                             const AckContext& context) {
    // An urgent packet overtakes older ones, so its answer says nothing about their loss.
    const bool markOlder = peerRevision >= kFirstCumulativeRevision && head.MsgType == RDT_MSG_DATA_ACK;
    list.___ListItem_SendList_RemovebyID(head.ID, markOlder, context);
}

void handle_RDT_MSG_DATA_ACK2(const RDTPacketHead_t& head, SendList& list, const AckContext& context) {
    list.___ListItem_SendList_Removeby_ACK2_ID(head.ID, context);
}

bool handle_RDT_MSG_DATA_SACK2(const Datagram& datagram, int32_t rdtId, SendList& list,
                               const AckContext& context) {
    const auto ranges = parseSackRanges(datagram.body);
    if (!ranges) {
        LOG_W("RDTID[%d] DATA_SACK2 shorter than its ranges, dropped", rdtId);
        return false;
    }
    // With 1 to 8 out, the ranges 3-4 and 7-8 leave 1, 2, 5 and 6 marked; the second pass over 1
    // and 2 changes nothing.
    for (int i = 0; i < ranges->count; ++i) {
        const SackRange& range = ranges->range[i];
        LOG_V("[%s][%d] RDT_MSG_DATA_SACK2[%u-%u] !", __func__, rdtId, range.start.low, range.end.low);
        list.___ListItem_SendList_Removeby_SACK2_ID(range, context);
    }
    return true;
}

}  // namespace pelx::rdt
