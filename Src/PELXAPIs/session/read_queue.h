// The datagrams that wait on each channel, and the events on which their readers sleep. The receive thread
// fills a queue and any thread empties it, both under gSessionLock.
#pragma once

#include "session/session_record.h"

/// A queued datagram. Its bytes follow its node, in the same allocation.
struct READ_BUFFER {
    uint16_t Size;
    uint16_t HeaderPacketCount;  ///< The sender's number for it.
    PELXDataType type;
};
using ReadBuf_t = READ_BUFFER;

struct st_ReadBuf_Node : READ_BUFFER {
    st_ReadBuf_Node* next;

    pelx::Bytes data() const { return pelx::bytesAt(this + 1, Size); }
};
using ReadBufNode_t = st_ReadBuf_Node;

namespace pelx {

/// The most datagrams that one channel holds unread, as the public header says: a peer feeds the queue, and
/// a session that no module has claimed yet, or a channel that its reader has left, is read by nobody. Past
/// it the newest datagram is dropped, and the reader learns of the gap from the lost flag of the next
/// datagram that it gets.
inline constexpr uint32_t kReadQueueDatagrams = 4096;

enum class Queueing : int32_t {
    kQueued = 0,
    kChannelOff = -1,
    kNoMemory = -2,
    kQueueFull = -3,
    kSessionEnded = -4
};

/// Counts a datagram that was queued or handed to a callback.
inline void countReceived(Channel& channel) {
    ++channel.RX_TotalPacketCnt;
    ++channel.RX_Packetcount;
}

}  // namespace pelx

PELX_BEGIN_EXPORTS

/// Queues a copy, unless the channel is off, its queue is full or the session has ended, where no read
/// reaches it any more. The caller notifies the channel's event, best after it has released the lock.
pelx::Queueing __Fill_ReadBuf(SESSION_INFO& session, pelx::Bytes data, uint16_t packetCount, uint8_t ChID,
                              PELXDataType type);

/// Takes the oldest datagram out of the queue, for the caller to free; null when there is none.
st_ReadBuf_Node* __Check_ReadBuf(st_ReadBuf_List& queue);
void ___ReadBufNode_Free(st_ReadBuf_Node* node);

/// Empties the queues of all channels.
void _ReleaseSessionReadBuf(SESSION_INFO& session);

PELX_END_EXPORTS

namespace pelx {

/// Empties the queue of one channel.
void releaseChannelReadBuf(Channel& channel);

/// The event outlives every session, so it may be used with no lock held and with any SID.
Event& channelEvent(int32_t sid, uint8_t channel);

/// Makes whoever waits on a channel of this SID look again. To be called after a change of the session's
/// state, and for every SID when the core begins to stop. Any lock may be held.
void wakeReaders(int32_t sid);

}  // namespace pelx
