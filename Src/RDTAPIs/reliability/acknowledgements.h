// What a stream tells its peer of the data that arrived: one answer a packet to peers of older revisions,
// and to newer ones the last identifier received in order (DATA_ACK2) and the run held beyond a gap
// (DATA_SACK2). The receive dispatch runs it under the RDT table lock; the send cycle flushes it.
#pragma once

#include <cstdint>
#include <optional>

#include "protocol/packet_head.h"
#include "reliability/receive_list.h"

namespace pelx::rdt {

/// At most one rate-limited DATA_ACK2 or DATA_SACK2 in this time.
inline constexpr uint64_t kAckSpacingUs = 3000;

/// The stream's ways out for acknowledgements.
class AckWriter {
public:
    /// Through the acknowledgement queue, which the send cycle drains; false without memory.
    virtual bool queueAnswer(const RDTPacketHead_t& header) = 0;
    /// At once, a whole datagram in wire order.
    virtual int32_t writeDirect(Bytes datagram) = 0;

protected:
    ~AckWriter() = default;
};

/// Who the acknowledgements go to.
struct AckPeer {
    int32_t sid;
    uint8_t channel;
    uint8_t index;              ///< The index learnt for the peer's stream, 0 while none is.
    uint8_t heartbeatRevision;  ///< Of the peer's heartbeats, 0 while none came.
};

class Acknowledgements {
public:
    /// sendSACK2: a DATA that was kept, or that the reader had, from a peer of a newer revision.
    void sendSACK2(const RDTPacketHead_t& head, const ReceiveList& list, uint64_t nowUs, const AckPeer& peer,
                   AckWriter& writer);

    /// A packet with an answer of its own (an URGENT_DATA, or any packet while the peer's revision is not
    /// known to be new) takes its place in the sequence all the same, so that cumulative acknowledgements
    /// start from it once the peer's heartbeat shows a newer revision.
    void passAnswered(const RDTPacketHead_t& head, const ReceiveList& list);

    /// The send cycle's periodic flush: whatever is pending goes out.
    void flush(const AckPeer& peer, AckWriter& writer);

    /// When an acknowledgement that the spacing held back is due; none when nothing waits for it.
    std::optional<uint64_t> heldBackUntil() const;
    /// Sends what the spacing held back once its time has come.
    void sendHeldBack(uint64_t nowUs, const AckPeer& peer, AckWriter& writer);

    U64 lastInOrder() const { return ACK2_LAST; }
    U64 nextExpected() const { return ACK2_NEXT; }
    int32_t pendingAck2() const { return nPendingACK2; }
    int32_t pendingSack2() const { return nPendingSACK2; }

private:
    /// The first DATA of the stream: the template of every DATA_ACK2.
    void initACK2(const RDTPacketHead_t& head);
    /// A new run beyond a gap begins with this DATA, the template of its DATA_SACK2.
    void nInit_SACK2_Start(const RDTPacketHead_t& head);
    bool spacingPassed(uint64_t nowUs) const;
    void nResetACK2Last(const ReceiveList& list);
    void __Send_ACK2(const AckPeer& peer, AckWriter& writer);
    void __Send_SACK2(const AckPeer& peer, AckWriter& writer);

    int32_t nInitACK2 = 0;
    U64 ACK2_NEXT = kFirstId;
    U64 ACK2_LAST = kFirstId;
    int32_t nPendingACK2 = 0;
    U64 SACK2_Start = kFirstId;
    U64 SACK2_End = kFirstId;
    int32_t nPendingSACK2 = 0;
    bool sackHeldBack_ = false;  ///< The pending run grew within the spacing and waits for its end.
    RDTPacketHead_t xPacketACK2{};
    RDTPacketHead_t xPacketSACK2{};
    uint64_t lastAckSentTime = 0;
};

/// An identifier past every data identifier (no data packet has such a low word) and before the FIN's.
inline constexpr U64 kPastEveryDataId{0xFFFFFFFE, 0xFFFFFFFF};

/// Asks the sender to resend at once whatever it has out and unanswered: a single-packet answer, which
/// from a receiver of a newer revision marks the older packets still out for one resend. It names a
/// packet that nobody sends, so it takes nothing off the sender's list, the FIN included.
RDTPacketHead_t resendRequest(uint8_t peerIndex);

/// handle_RDT_MSG_DATA: keeps a DATA or URGENT_DATA, and then, as it is safe, acknowledges it. The caller
/// arms the watchdog. A packet that could not be kept is not acknowledged, so the peer sends it again.
Kept handle_RDT_MSG_DATA(const Datagram& datagram, ReceiveList& list, Acknowledgements& acknowledgements,
                         uint64_t nowUs, const AckPeer& peer, AckWriter& writer);

}  // namespace pelx::rdt
