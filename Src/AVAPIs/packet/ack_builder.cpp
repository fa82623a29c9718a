// The acknowledgement that a receiver sends.
//
// It names three things: a cumulative number below which the sender may forget every AV packet, the
// numbers still missing above it (each listed again in every acknowledgement until its packet comes), and
// the last IO packet taken in order. The cumulative number lags on purpose: with no loss outstanding it is
// what was newest at the previous acknowledgement, so a packet is only forgotten by the sender once the
// receiver has had an acknowledgement's time to notice a gap before it. With losses it is the end of the
// last frame made ready, which nothing before it can still be missing from.
//
// The list holds what a peer made us skip, so it is bounded. An acknowledgement never names as received
// a packet that did not come: a gap that does not fit is held as far as it fits, and the packet beyond it
// is refused, as is every later one that would open a gap while the list is full. The sender has heard
// nothing of those, so its timer sends them again, and the rest of the gap is held once room frees.
// A listing longer than one acknowledgement carries stops at the newest loss listed, so the sender
// decides nothing about the numbers after it.
#include "packet/ack_builder.h"

#include <array>

#include "packet/datagram.h"
#include "qova_log.h"

namespace pelx::av {

namespace {

constexpr pelx::LogSource kLog{MODULE_AV, "AV"};

bool holdLoss(AckReceiverState& state, uint16_t number) {
    packet_fifo_t* list = state.m_pCBlockFIFOLostPacket;
    if (qova_packet_FifoCount(list) >= kMaxHeldLosses) return false;
    packet_t* entry = qova_packet_Alloc(&number, sizeof(number), nullptr, 0, 0);
    if (entry == nullptr) return false;
    entry->i_frmNo = number;
    if (qova_packet_FifoPut(list, entry) != 0) return true;
    qova_packet_Release(entry);
    return false;
}

bool isDue(const AckReceiverState& state, uint32_t now) {
    if (state.m_cRecvPacket.load() == 0) return false;
    return now - state.m_sendFrameAckTime >= state.m_cClientDelayedAckMs.load() ||
           state.m_cForceSendAck.load() == 1 || state.m_cCleanRemoteBuffer.load() == 1;
}

uint16_t laterOf(uint16_t a, uint16_t b) {
    return comparePacketNo(a, b) >= 0 ? a : b;
}

/// The missing numbers, as offsets from the cumulative number, oldest first, at most kMaxLostEntries.
struct LossListing {
    std::array<uint16_t, kMaxLostEntries> offsets{};
    size_t count = 0;
    uint16_t latest = 0;
    bool cut = false;  ///< some losses held were not listed
};

/// Reads the list in place: every entry stays where it is, so each is listed again until its packet comes.
void listLosses(AckReceiverState& state, uint16_t cumulative, LossListing& listing) {
    packet_fifo_t* list = state.m_pCBlockFIFOLostPacket;
    qova_packet_FifoLock(list);
    for (packet_t* entry = qova_packet_FifoBegin(list); entry != nullptr;
         entry = qova_packet_FifoNext(entry)) {
        if (listing.count == listing.offsets.size()) {
            listing.cut = true;
            break;
        }
        const auto number = static_cast<uint16_t>(entry->i_frmNo);
        listing.latest = listing.count == 0 ? number : laterOf(number, listing.latest);
        listing.offsets[listing.count++] = static_cast<uint16_t>(number - cumulative);
    }
    qova_packet_FifoUnlock(list);
}

}  // namespace

bool noteAvPacket(AckReceiverState& state, uint16_t packetNo, bool resend) {
    const pelx::Lock lock(state.m_lostPacketQueueLock);
    if (comparePacketNo(packetNo, state.m_clientRecvPacketNo) <= 0) {
        qova_packet_FifoRemoveFrameByFrmNo(state.m_pCBlockFIFOLostPacket, packetNo);
        return true;
    }
    if (resend) {
        for (auto missing = static_cast<uint16_t>(state.m_clientRecvPacketNo + 1); missing != packetNo;
             ++missing) {
            if (!holdLoss(state, missing)) {
                if (!state.lossesFull)
                    LOG_W("lost packets beyond [%u] held, refusing from [%u] to [%u]", kMaxHeldLosses,
                          missing, packetNo);
                state.lossesFull = true;
                return false;
            }
            state.m_clientRecvPacketNo = missing;
        }
    }
    state.lossesFull = false;
    state.m_clientRecvPacketNo = packetNo;
    return true;
}

size_t buildAcknowledgement(AckReceiverState& state, AVSendNumbers& numbers, uint16_t respondTimeMs,
                            uint32_t now, MutableBytes out) {
    if (!isDue(state, now)) return 0;
    const pelx::Lock lock(state.m_lostPacketQueueLock);
    state.m_clientAckPacketNo = state.m_clientLostPacketNo == -1 ? state.m_clientLastAckRecvPacketNo
                                                                 : laterOf(state.m_clientAVAckPacketNo.load(),
                                                                           state.m_clientLastAckPacketNo);
    const bool news = state.m_clientLastAckRecvPacketNo != state.m_clientRecvPacketNo ||
                      state.m_cRecvNew.load() != 0 || state.m_cForceSendAck.load() == 1;
    if (!news) {
        // Repeat the same acknowledgement in case it was lost, at the next check.
        if (now - state.m_sendFrameAckTime >= respondTimeMs / 2U) state.m_cForceSendAck = 1;
        return 0;
    }

    AVFrameACK ack{.nPacketNo = state.m_clientAckPacketNo,
                   .nIOPacketNo = state.m_clientIOAckPacketNo.load(),
                   .nSerialNo = numbers.m_clientAckSerialNo++};
    LossListing listing;
    listLosses(state, ack.nPacketNo, listing);
    if (listing.count == 0) {
        state.m_clientLostPacketNo = -1;
        ack.nPacketEndNo = state.m_clientRecvPacketNo;
    } else {
        state.m_clientLostPacketNo = static_cast<uint16_t>(ack.nPacketNo + listing.offsets[0]);
        ack.nPacketEndNo = listing.cut ? listing.latest : state.m_clientRecvPacketNo;
    }
    state.m_clientLastAckPacketNo = state.m_clientAckPacketNo;
    state.m_clientLastAckRecvPacketNo = state.m_clientRecvPacketNo;
    state.m_cForceSendAck = 0;
    state.m_cRecvNew = 0;

    ack.nSendTime = static_cast<uint16_t>(now);
    ack.nCleanBuffer = state.m_cCleanRemoteBuffer.load() == 1 ? 1 : 0;
    AVNewPacketHead head{.payLoadType = PACKET_AVFRAME_ACK, .version = kPacketVersion};
    _getSerialNo(&numbers, &head.nSerialNo);
    state.m_sendFrameAckTime = now;
    return writeAcknowledgement(out, head, ack, std::span(listing.offsets.data(), listing.count));
}

}  // namespace pelx::av
