// The packets that a stream has queued and not yet seen acknowledged, in the order of their identifiers,
// and what each acknowledgement takes off it. Under the RDT table lock; the send cycle walks it as well.
#pragma once

#include <cstdint>

#include "containers.h"
#include "protocol/packet_head.h"
#include "reliability/round_trip.h"

namespace pelx::rdt {

/// bForceResend: the receiver reported the packet missing, so the next walk resends it once; once that
/// resend went out, later reports wait for the time-out instead.
enum RdtForceResend : int8_t { RDT_RESEND_NONE = 0, RDT_RESEND_ASKED = 1, RDT_RESEND_DONE = 2 };

/// One queued packet, body and all, in a single allocation.
struct st_RDT_List {
    RDTPacketHead_t Header{};  ///< In host order; `send` counts its transmissions.
    uint8_t body[kMaxPayloadBytes]{};
    uint16_t SendBandWidthCnt = 0;  ///< The window when it last went out.
    uint64_t sentUs = 0;            ///< When it last went out.
    int8_t bForceResend = RDT_RESEND_NONE;
};
using RDTList_t = st_RDT_List;

/// Puts one packet on the wire. Implemented by the stream, which knows its channel.
class PacketSender {
public:
    virtual bool send(const RDTList_t& item) = 0;

protected:
    ~PacketSender() = default;
};

/// What an acknowledgement needs besides the list.
struct AckContext {
    uint16_t window;  ///< The present congestion window.
    uint64_t nowUs;
    RoundTrip& roundTrip;
    PacketSender& sender;
};

/// The packets go out in the order of the list, so those never sent are its tail. An acknowledgement ends
/// at the first of them: the peer cannot have had what never went out, and a peer that says otherwise must
/// not make the stream drop data it was given.
class SendList {
public:
    SendList() : unsent_(items_.end()) {}
    SendList(const SendList&) = delete;
    SendList& operator=(const SendList&) = delete;

    /// At the end, not yet sent; null without memory. The body is at most the largest payload.
    RDTList_t* append(const RDTPacketHead_t& head, Bytes body);

    /// Items made beforehand, so that a write that runs out of memory queues nothing.
    static RDTList_t* newRDTListItem(List<RDTList_t>& staged);
    /// Puts the staged items at the end, in their order; the list takes them over.
    void adopt(List<RDTList_t>& staged);

    /// Takes off the first item of the type (a FIN or an abort). False when there is none.
    bool ___ListItem_SendList_RemovebyType(uint8_t type);
    /// Drops everything.
    void ___ListItem_ClearAll();

    /// Sends the item, which counts one more transmission; false, and no change, when that failed.
    bool __Send_Data(RDTList_t& item, const AckContext& context);
    /// Sends the first item never sent; false when there is none, it is a FIN, or the send failed.
    bool transmitNextUnsent(const AckContext& context);

    /// One DATA_ACK or URGENT_DATA_ACK. With `markOlder`, the older packets still out go again once.
    void ___ListItem_SendList_RemovebyID(U64 id, bool markOlder, const AckContext& context);
    /// A DATA_ACK2: everything up to the identifier arrived.
    void ___ListItem_SendList_Removeby_ACK2_ID(U64 id, const AckContext& context);
    /// One range of a DATA_SACK2; the older packets still out lie in a gap and go again once.
    void ___ListItem_SendList_Removeby_SACK2_ID(const SackRange& range, const AckContext& context);

    List<RDTList_t>& items() { return items_; }
    const RDTList_t* firstUnsent() const { return unsent_ == items_.end() ? nullptr : &*unsent_; }
    uint32_t SendQueueCnt() const { return count_; }
    uint32_t BufSizeInSendQueue() const { return bytes_; }

private:
    using Position = List<RDTList_t>::iterator;

    Position safeReleaseRDTListItem(Position item);
    /// Takes off the acknowledged item, with a round-trip sample, and lets up to `followUps` new ones out.
    void finish(Position item, int followUps, const AckContext& context);

    List<RDTList_t> items_;
    Position unsent_;  ///< Only ever moves towards the end.
    uint32_t count_ = 0;
    uint32_t bytes_ = 0;
};

}  // namespace pelx::rdt
