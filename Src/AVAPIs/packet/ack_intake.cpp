// An acknowledgement, as the sender takes it.
//
// The cumulative number frees the leading packets; the IO number frees the IO packets it covers. Above
// the cumulative number the receiver lists what is missing up to the newest number it saw: everything
// else in that stretch arrived. A listed packet is sent again only when it left clearly before the
// newest packet the receiver reports (more than a quarter of a round trip), since one sent after that
// may simply still be on its way. That newest packet's send time is the reference, as long as its own
// round trip can be trusted: a resent one counts only once a round trip has passed.
//
// The stretch is the peer's to choose, up to the whole number space; so the walk goes over the packets
// we hold and asks of each whether the stretch names it, never over the stretch number by number.
#include "packet/ack_intake.h"

#include <algorithm>
#include <array>
#include <cstring>
#include <span>

namespace pelx::av {

namespace {

static_assert(kSendFrameHeadAt + offsetof(AVFrameHead, nPacketNo) == pelx::fifo::kSendHeadPacketNoAt);

/// A queued AV packet as the acknowledgement sees it.
struct SentPacket {
    AVSendPacketInfo record;
    AVFrameHead frame;
};

bool readSent(const packet_t& entry, SentPacket& out) {
    if (entry.p_header == nullptr || entry.i_headSize < kSendHeadBytes || entry.i_state == STATE_INIT)
        return false;
    std::memcpy(&out.record, entry.p_header, sizeof(out.record));
    std::memcpy(&out.frame, entry.p_header + kSendFrameHeadAt, sizeof(out.frame));
    return true;
}

/// The listed losses as offsets from the cumulative number, in ascending order.
struct Losses {
    std::array<uint16_t, kMaxLostEntries> offsets{};
    size_t count = 0;

    std::span<const uint16_t> view() const { return {offsets.data(), count}; }
    bool has(uint16_t offset) const {
        return std::binary_search(offsets.begin(), offsets.begin() + count, offset);
    }
};

void readLosses(const Datagram& datagram, Losses& losses) {
    losses.count = std::min<size_t>(datagram.ack.nLostCount, kMaxLostEntries);
    for (size_t i = 0; i < losses.count; ++i) losses.offsets[i] = datagram.lostAt(i);
    std::sort(losses.offsets.begin(), losses.offsets.begin() + losses.count);
}

bool sentBefore(uint32_t sendTime, uint32_t reference) {
    return static_cast<int32_t>(reference - sendTime) > 0;
}

/// Step one: the send time of the newest packet reported, when it can be trusted.
void takeReference(AckSenderState& state, packet_fifo_t* queue, const AVFrameACK& ack, size_t lostCount,
                   const AckSituation& situation) {
    SentPacket newest{};
    const packet_t* entry = qova_packet_FifoSeekByPacketNo(queue, ack.nPacketEndNo);
    if (entry != nullptr && readSent(*entry, newest)) {
        const auto age = static_cast<uint16_t>(situation.now - newest.record.nSendTime);
        if (newest.record.nResend != 0 && age <= situation.respondTimeMs) return;
        state.rack_xmit_time = newest.record.nSendTime;
        state.rack_advanced = 1;
    } else if (entry == nullptr && lostCount != 0) {
        state.rack_xmit_time = situation.now;
        state.rack_advanced = 1;
    }
}

void markForResend(packet_t& entry, const SentPacket& sent) {
    uint8_t type = sent.frame.nPacketType;
    if (isDataType(type) && !isResendType(type)) ++type;
    entry.p_header[kSendFrameHeadAt + offsetof(AVFrameHead, nPacketType)] = type;
    entry.i_state = STATE_RESEND;
}

/// Step two: over the held packets that the acknowledgement's stretch covers.
/// What arrived is taken off whatever the reference; losses are marked only when `marking`.
AckOutcome walkLosses(AckSenderState& state, packet_fifo_t* queue, const AVFrameACK& ack,
                      const Losses& losses, uint16_t respondTimeMs, bool marking) {
    AckOutcome outcome{};
    const auto stretch = static_cast<uint16_t>(ack.nPacketEndNo - ack.nPacketNo);
    const uint32_t margin = respondTimeMs / 4U;
    for (packet_t* entry = qova_packet_FifoBegin(queue); entry != nullptr;
         entry = qova_packet_FifoNext(entry)) {
        SentPacket sent{};
        if (!readSent(*entry, sent)) continue;
        const auto offset = static_cast<uint16_t>(sent.frame.nPacketNo - ack.nPacketNo);
        if (offset == 0 || offset > stretch) continue;
        if (!losses.has(offset)) {
            // It arrived: it must never be sent again, even while an older loss holds the cumulative
            // number back for longer than the resend timer.
            if (!entry->acked) {
                entry->acked = true;
                queue->i_size -= std::min(queue->i_size, entry->i_buffer);
                outcome.ackedBytes += entry->i_buffer;
            }
            continue;
        }
        // An acknowledged packet arrived, whatever a later list says of it.
        if (!marking || entry->acked || !sentBefore(sent.record.nSendTime, state.rack_xmit_time) ||
            state.rack_xmit_time - sent.record.nSendTime <= margin)
            continue;
        markForResend(*entry, sent);
        ++outcome.resendMarked;
    }
    state.rack_advanced = 0;
    return outcome;
}

}  // namespace

AckOutcome takeAcknowledgement(AckSenderState& state, StatisticCounts& counts, const SendQueues& queues,
                               const Datagram& datagram, const AckSituation& situation) {
    const AVFrameACK& ack = datagram.ack;
    ++counts.m_cRecvCount;
    const auto avUpTo = static_cast<uint16_t>(ack.nPacketNo + 1);
    const auto ioUpTo = static_cast<uint16_t>(ack.nIOPacketNo + 1);
    AckOutcome outcome{};
    // Before the queues are looked at, so that a packet that the sender holds outside them meanwhile is
    // seen as acknowledged once it is back.
    state.m_ioAckedUpTo = ioUpTo;
    outcome.ackedBytes = qova_packet_FifoRemoveAllFramesLessThanPacketNo(queues.m_pSBlockFIFOAVFrame, avUpTo);
    outcome.ackedBytes +=
        qova_packet_FifoRemoveAllFramesLessThanUint16FrmNo(queues.m_pSBlockFIFOIONonAcked, ioUpTo);
    outcome.ackedBytes +=
        qova_packet_FifoRemoveAllFramesLessThanUint16FrmNo(queues.m_pSBlockFIFOIOResend, ioUpTo);
    if (comparePacketNo(ioUpTo, situation.m_IOPacketNo) >= 0 && state.m_retIOCtrlResult.exchange(0) != 0 &&
        state.m_sendWaiters != nullptr)
        state.m_sendWaiters->notify();

    Losses losses;
    readLosses(datagram, losses);
    packet_fifo_t* queue = queues.m_pSBlockFIFOAVFrame;
    if (qova_packet_FifoLock(queue) == 0) {
        takeReference(state, queue, ack, losses.count, situation);
        const bool marking = state.rack_advanced != 0;
        const AckOutcome walked = walkLosses(state, queue, ack, losses, situation.respondTimeMs, marking);
        outcome.ackedBytes += walked.ackedBytes;
        outcome.resendMarked = walked.resendMarked;
        qova_packet_FifoUnlock(queue);
    }
    state.m_sAckBytePerSec += outcome.ackedBytes;

    if (situation.bbr != nullptr)
        OnACK(situation.bbr, ack.nPacketNo, ack.nPacketEndNo, situation.nowUs,
              static_cast<uint16_t>(losses.count), losses.offsets.data());
    return outcome;
}

}  // namespace pelx::av
