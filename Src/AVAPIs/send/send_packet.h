// The header that every queued send packet carries, as the sending calls store it and the sender thread
// reads it back, and the waits of the calls that need the peer's answer. Internal to the sending side.
#pragma once

#include <array>
#include <cstdint>
#include <cstring>
#include <optional>

#include "connection/av_conn.h"
#include "packet/ack_intake.h"
#include "packet/records.h"

namespace pelx::av {

inline constexpr int32_t kAvErNotConnected = -20008;
inline constexpr int32_t kAvErNoPermissionForRole = -20020;

/// The stored header in host order: the send record, the FEC head (zero for IO), the frame head as it
/// goes on the wire, and the IO type in the first packet of an IO message.
struct StoredHead {
    AVSendPacketInfo info{};
    AVFECHead fec{};
    AVFrameHead frame{};
};
static_assert(sizeof(StoredHead) == kSendHeadBytes);
inline constexpr uint16_t kIoFirstHeadBytes = kSendHeadBytes + kIoTypeBytes;

inline StoredHead readStored(const packet_t& entry) {
    StoredHead head;
    if (entry.p_header != nullptr && entry.i_headSize >= kSendHeadBytes)
        std::memcpy(&head, entry.p_header, sizeof(head));
    return head;
}

inline void writeStored(packet_t& entry, const StoredHead& head) {
    if (entry.p_header != nullptr && entry.i_headSize >= kSendHeadBytes)
        std::memcpy(entry.p_header, &head, sizeof(head));
}

/// The IO type that heads the payload of an IO message's first packet, when the entry carries one.
inline bool storedIoType(const packet_t& entry, uint32_t& ioType) {
    if (entry.p_header == nullptr || entry.i_headSize < kIoFirstHeadBytes) return false;
    std::memcpy(&ioType, entry.p_header + kSendHeadBytes, sizeof(ioType));
    return true;
}

inline AvSendState& sendState(AVConn* conn) {
    return conn->avInfo;
}

inline AvReceiveState& receiveState(AVConn* conn) {
    return conn->avInfo;
}

/// The channel's write; its result as the channel gives it.
inline int32_t writeDatagram(AVConn* conn, const uint8_t* data, size_t size) {
    IVemroChannel* channel = conn->channelInterface;
    if (channel == nullptr || size == 0) return 0;
    return channel->ops.Write(channel, reinterpret_cast<const char*>(data), static_cast<int32_t>(size));
}

using DatagramBuffer = std::array<uint8_t, kParityDatagram>;

inline uint16_t nextSerial(AvSendState& send) {
    uint16_t serial = 0;
    _getSerialNo(&send, &serial);
    return serial;
}

/// The statistic that rides on a frame packet every 200 ms, with its bookkeeping; null while none is due.
const AVStatistic* dueStatistic(AvSendState& send, uint32_t now, AVStatistic& statistic);

/// Writes an IO packet and keeps it in the non-acknowledged queue until an acknowledgement covers it.
int32_t sendIoPacket(AVConn* conn, packet_t* entry);

/// Whether an acknowledgement taken so far covers the IO packet.
bool ioAcknowledged(const AvSendState& send, uint16_t packetNo);

/// Frees the IO packets of both IO queues that an acknowledgement covered while the sender held them
/// outside the queues, where the acknowledgement could not find them.
void forgetAcknowledgedIo(AvSendState& send);

struct FramePacketWrite {
    AVNewPacketHead head;
    const AVStatistic* statistic;
    const AVFECHead* fec;
};

int32_t writeFramePacketOf(AVConn* conn, const packet_t& entry, const StoredHead& stored,
                           const FramePacketWrite& how);

/// The head's flags for a frame packet: its frame's last packet, and whether the peer should acknowledge
/// at once (nothing unsent follows, or the budget ends with it).
uint8_t headFlags(const packet_t& entry, const StoredHead& stored, const FramePacketWrite& how,
                  uint32_t written, uint32_t budget);

/// After each walk of first transmissions: the statistic trailer in resend mode, and the respond-time and
/// bandwidth figures, every 250 ms and every second.
void keepSenderFigures(AVConn* conn);

/// What ends a call that waits for the peer, in the order of the checks; 0 while it may go on. A stop,
/// and a state that a stop released, come first, so that a stopped wait never reads as answered.
int32_t waitEndedBy(AVConn* conn);

/// How a call that waits for the peer's answer ends, in the order of the checks: a stop as above; then
/// 0 once `answered`, for an answer that came is not undone by a session that ended after it; then the
/// session's end. None while the wait goes on.
std::optional<int32_t> waitOutcome(AVConn* conn, bool answered);

/// Waits up to `periodMs` for a notice on the connection's waiters, with the connection lock let go.
void waitForPeer(AVConn* conn, uint32_t seen, uint32_t periodMs);

}  // namespace pelx::av
