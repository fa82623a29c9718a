/*
 * Decides when and how arrived data is acknowledged. handle_RDT_MSG_DATA stores a packet first,
 * then either queues an answer of its own or passes it to sendSACK2, which keeps the cumulative
 * position and at most one pending run beyond a gap. What the spacing defers stays pending until
 * sendHeldBack, flush or a later packet sends it. ACK2_NEXT is the identifier after ACK2_LAST once
 * a packet has been passed in order, and both move only forward.
 */
#include "reliability/acknowledgements.h"

#include "protocol/rdt_log.h"

namespace pelx::rdt {

void Acknowledgements::sendSACK2(const RDTPacketHead_t& head, const ReceiveList& list, uint64_t nowUs,
                                 const AckPeer& peer, AckWriter& writer) {
    // Must come before any send: __Send_ACK2 copies its magic value from this template, and
    // parseDatagram refuses a header without it.
    if (nInitACK2 == 0) initACK2(head);
    const U64 id = head.ID;
    if (id == ACK2_NEXT) {
        ++nPendingACK2;
        ACK2_LAST = id;
        ACK2_NEXT = nextId(id);
        nResetACK2Last(list);
        if (nPendingSACK2 > 0) {
            // With 5 expected and run 8-9 pending, the arrival of 5 leaves the gap at 6, so the
            // run is reported at once. With run 6-7 pending, the arrival of 5 moves ACK2_LAST to 7
            // and the run is dropped.
            if (ACK2_LAST < SACK2_End) {
                if (ACK2_LAST > SACK2_Start) SACK2_Start = ACK2_LAST;
                __Send_SACK2(peer, writer);
            } else {
                nPendingSACK2 = 0;  // the gap is filled: the run is in order now
                sackHeldBack_ = false;
            }
        }
        // Within the spacing nPendingACK2 stays above 0, which is what makes heldBackUntil give a
        // time.
        if (spacingPassed(nowUs)) {
            lastAckSentTime = nowUs;
            __Send_ACK2(peer, writer);
        }
        return;
    }
    if (id > ACK2_NEXT) {
        // The sender learns of the gap from the last in-order packet first, then from the run beyond it.
        if (nPendingACK2 > 0) __Send_ACK2(peer, writer);
        // With 5 expected, 7 starts a run and 8 extends it to 7-8. If 10 comes next, 7-8 is sent
        // and a new run starts at 10, as only one run is kept.
        if (nPendingSACK2 > 0 && id == nextId(SACK2_End)) {
            ++nPendingSACK2;
            SACK2_End = id;
            if (!spacingPassed(nowUs)) {
                sackHeldBack_ = true;
                return;
            }
            lastAckSentTime = nowUs;
            __Send_SACK2(peer, writer);
            return;
        }
        if (nPendingSACK2 > 0) __Send_SACK2(peer, writer);
        // The first packet of a run is not sent here and not marked as held back, so alone it
        // waits for the flush.
        nInit_SACK2_Start(head);
        return;
    }
    // Had already: the sender missed an acknowledgement, so it gets one now and another at the flush.
    __Send_ACK2(peer, writer);
    // Counted after the send, because __Send_ACK2 sets the count to 0.
    ++nPendingACK2;
}

void Acknowledgements::initACK2(const RDTPacketHead_t& head) {
    nInitACK2 = 1;
    xPacketACK2 = head;
    xPacketACK2.RevVersion = kRevision;
}

void Acknowledgements::nInit_SACK2_Start(const RDTPacketHead_t& head) {
    nPendingSACK2 = 1;
    SACK2_Start = head.ID;
    SACK2_End = head.ID;
    xPacketSACK2 = head;
}

void Acknowledgements::passAnswered(const RDTPacketHead_t& head, const ReceiveList& list) {
    if (head.ID != ACK2_NEXT) return;  // beyond a gap it is held, and passed once the gap fills
    ACK2_LAST = head.ID;
    ACK2_NEXT = nextId(head.ID);
    // Moves the position without raising nPendingACK2, as the packet gets its own answer.
    nResetACK2Last(list);
}

// Ignores the spacing and leaves lastAckSentTime as it is.
void Acknowledgements::flush(const AckPeer& peer, AckWriter& writer) {
    if (nPendingACK2 > 0) __Send_ACK2(peer, writer);
    if (nPendingSACK2 > 0) __Send_SACK2(peer, writer);
}

std::optional<uint64_t> Acknowledgements::heldBackUntil() const {
    // A pending run by itself is not enough: unless it grew within the spacing, it is left to the
    // flush.
    if (nPendingACK2 == 0 && !sackHeldBack_) return std::nullopt;
    return lastAckSentTime + kAckSpacingUs;
}

void Acknowledgements::sendHeldBack(uint64_t nowUs, const AckPeer& peer, AckWriter& writer) {
    if (!heldBackUntil() || !spacingPassed(nowUs)) return;
    // One stamp covers both sends below, so they may leave together.
    lastAckSentTime = nowUs;
    if (nPendingACK2 > 0) __Send_ACK2(peer, writer);
    if (sackHeldBack_ && nPendingSACK2 > 0) __Send_SACK2(peer, writer);
}

bool Acknowledgements::spacingPassed(uint64_t nowUs) const {
    // Either way, so that a clock set back does not silence the acknowledgements.
    const uint64_t since = nowUs > lastAckSentTime ? nowUs - lastAckSentTime : lastAckSentTime - nowUs;
    return since >= kAckSpacingUs;
}

void Acknowledgements::nResetACK2Last(const ReceiveList& list) {
    // If 5 has just been passed and 6 and 7 are held, ACK2_LAST becomes 7 and ACK2_NEXT 8. U64_add
    // also carries the walk over the low word's limit.
    while (list.holds(ACK2_NEXT)) {
        ACK2_LAST = ACK2_NEXT;
        U64_add(&ACK2_NEXT);
    }
}

void Acknowledgements::__Send_ACK2(const AckPeer& peer, AckWriter& writer) {
    nPendingACK2 = 0;
    RDTPacketHead_t header = xPacketACK2;
    header.MsgType = RDT_MSG_DATA_ACK2;
    // Taken at each send, not from the template, as the peer's index may be learnt after the first
    // DATA.
    header.Reserved = peer.index;
    header.Size = 0;
    header.RevVersion = kRevision;
    header.ID = ACK2_LAST;
    LOG_V("[%s] sid=%d,chid=%d,type=%d, ID[%u][%u]", __func__, peer.sid, peer.channel, header.MsgType,
          header.ID.low, header.ID.high);
    uint8_t datagram[kHeaderBytes];
    ByteWriter out(datagram);
    writeHeader(out, header);
    writer.writeDirect(out.written());
}

void Acknowledgements::__Send_SACK2(const AckPeer& peer, AckWriter& writer) {
    // Ends the run here: the next packet beyond the gap starts a new one, even if it directly
    // follows this one.
    nPendingSACK2 = 0;
    sackHeldBack_ = false;
    RDTPacketHead_t header = xPacketSACK2;
    header.MsgType = RDT_MSG_DATA_SACK2;
    header.Reserved = peer.index;
    header.Size = sizeof(RDT_PACKET_SACK2_t);
    header.RevVersion = kRevision;
    // The last identifier in order, not the run's; the run itself is in the body.
    header.ID = ACK2_LAST;
    RDT_PACKET_SACK2_t body{};
    body.nCount = 1;
    body.SACK2[0] = SACK2_Start.low;
    body.SACK2[1] = SACK2_Start.high;
    body.SACK2[2] = SACK2_End.low;
    body.SACK2[3] = SACK2_End.high;
    LOG_V("[%s] sid=%d,chid=%d, SACK2[%u][%u]-[%u][%u]", __func__, peer.sid, peer.channel, body.SACK2[0],
          body.SACK2[1], body.SACK2[2], body.SACK2[3]);
    uint8_t datagram[kSackDatagramBytes];
    ByteWriter out(datagram);
    writeHeader(out, header);
    out.write(body);  // its words are in wire order on the hosts that we serve
    writer.writeDirect(out.written());
}

RDTPacketHead_t resendRequest(uint8_t peerIndex) {
    // answerHeaderFor turns the DATA type into DATA_ACK, so the peer sees an ordinary
    // single-packet answer.
    const RDTPacketHead_t unsent{kMagicWords, RDT_MSG_DATA, kRevision, 0, kPastEveryDataId, 0, 0, 0};
    return answerHeaderFor(unsent, peerIndex);
}

Kept handle_RDT_MSG_DATA(const Datagram& datagram, ReceiveList& list, Acknowledgements& acknowledgements,
                         uint64_t nowUs, const AckPeer& peer, AckWriter& writer) {
    const RDTPacketHead_t& head = datagram.head;
    // Stored before any acknowledgement, since the sender may forget a packet once it is
    // acknowledged, and sendSACK2 looks in the list for what follows.
    const Kept kept = list.___ListItem_RecvList_Insert(head.ID, datagram.body);
    if (!isSafe(kept)) {
        LOG_V("sid=%d,chid=%d, ID[%u][%u] not kept (%d)", peer.sid, peer.channel, head.ID.low, head.ID.high,
              static_cast<int>(kept));
        return kept;
    }
    // The revision is 0 until a heartbeat came, so early DATA is answered singly, as URGENT_DATA
    // is at every revision.
    if (head.MsgType == RDT_MSG_DATA && peer.heartbeatRevision >= kFirstCumulativeRevision) {
        acknowledgements.sendSACK2(head, list, nowUs, peer, writer);
        return kept;
    }
    acknowledgements.passAnswered(head, list);
    if (!writer.queueAnswer(answerHeaderFor(head, peer.index))) LOG_E("malloc error!");
    return kept;
}

}  // namespace pelx::rdt
