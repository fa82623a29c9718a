// The steps of the receive engine that its files share: the record at the head of every received
// entry and the handlers of each kind of packet. The read thread, under the connection lock.
#pragma once

#include <cstdint>

#include "connection/av_conn.h"
#include "packet/datagram.h"

/// Heads every entry of the receive queues.
struct AVRecvPacketInfo {
    uint16_t nPacketType;     ///< 3, 5 or 7 for AV entries; 0 user or 1 inner IO
    uint16_t nSequenceCount;  ///< packets of the frame
    uint16_t nFrmInfoSize;    ///< frame information at the end of the data; last AV packet only
    uint16_t reserved;
    uint32_t nFrmNo;  ///< AV: the frame number while new, then the packet number; IO: the packet number
    uint32_t nAVFrmNo;
};
static_assert(pelx::av::kIsPacketRecord<AVRecvPacketInfo, 16>);

namespace pelx::av {

/// The largest IO message a sender cuts is 131067 bytes: 128 packets.
inline constexpr uint16_t kMaxIoFramePackets = 128;
/// The completed IO frames that wait for the application, and the frame being completed, stay below this.
inline constexpr uint32_t kMaxIoBufferBytes = 131072;
/// IO packets of frames beyond the next one, which a peer may send ahead of it.
inline constexpr uint32_t kMaxIoAheadBytes = 4 * kMaxIoBufferBytes;
/// Resends that fill gaps may pass the receive buffer's limit, up to this many times it.
inline constexpr uint32_t kGapFillFactor = 2;

/// The sending side of the same connection: the link estimates and the numbers of the datagrams we write.
inline AvSendState& sendOf(AVConn* thiz) {
    return thiz->avInfo;
}

inline AVRecvPacketInfo recvInfoOf(const packet_t* entry) {
    AVRecvPacketInfo info{};
    copyBytes(mutableBytesAt(&info, sizeof(info)), bytesAt(entry->p_header, entry->i_headSize));
    return info;
}

inline void setRecvInfo(packet_t* entry, const AVRecvPacketInfo& info) {
    copyBytes(mutableBytesAt(entry->p_header, entry->i_headSize), bytesOf(info));
}

/// The IO packet of a datagram (op codes of login aside). The datagram's result.
int32_t takeIoPacket(AVConn* thiz, const Datagram& d);
/// An audio or video packet, and the decoding of its FEC group when it came in one.
void takeAvPacket(AVConn* thiz, const Datagram& d);
/// Keeps a data or parity packet that came in a FEC datagram for its group's decoding.
void holdFecShard(AVConn* thiz, const Datagram& d);
/// A parity packet: decodes its group and moves the decode window.
void takeParity(AVConn* thiz, uint16_t group);
/// The two paths of _putPacketIntoPacketQueue, with its results.
int32_t queueIoPacket(AVConn* thiz, const uint8_t* payload, const AVFrameHead& frame, uint8_t type);
int32_t queueAvPacket(AVConn* thiz, const uint8_t* payload, const AVFrameHead& frame, uint8_t type);
/// Builds and writes an acknowledgement when one is due.
void sendAckNow(AVConn* thiz);
/// Every form but the login.
int32_t dispatchPacket(AVConn* thiz, const Datagram& d);

/// The frame's entries, positions 0 to need - 1 in order, are all held: the chain from the frame's
/// first entry. Entries past need - 1 (a peer that lied about the count in some packet) are not looked at.
bool isWholeFrame(const packet_t* first, uint16_t need);
/// Frees the entries of a chain past the first `keep`.
void trimChain(packet_t* chain, uint16_t keep);
/// AV_ER_CHANNEL_SESSION_CLOSED or AV_ER_PELX_DEINITIALIZED once the core closed what the connection
/// stands on, else 0.
int32_t _AvCheckChannelLastStatus(AVConn* thiz);
/// The channel's SID and channel number, for log lines.
int32_t sidOf(AVConn* thiz);
uint8_t chidOf(AVConn* thiz);

}  // namespace pelx::av
