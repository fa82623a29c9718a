// The application side of the packet protocol's sending half: frames and IO messages cut into packets
// and queued for the sender thread, and the numbers they take. The application's threads and the read
// thread (inner answers) call these under the connection lock; nothing here writes to the channel.
#pragma once

#include <cstdint>

#include "connection/av_conn.h"
#include "pelx/export.h"

namespace pelx::av {

inline constexpr uint32_t kMaxFrameInfoBytes = 1024;
/// No receiver holds an IO message this large; it would wait for its acknowledgement for ever.
inline constexpr int32_t kMaxIoMessageBytes = 131068;
/// The inner messages held unsent or unacknowledged, at most: a peer that asks and asks and acknowledges
/// nothing would otherwise make us queue its answers without end. The largest answer fits beside others.
inline constexpr uint32_t kMaxIoQueuedBytes = 2 * 131072;
/// The same in packets, for the many small answers that a few bytes each would let through.
inline constexpr uint32_t kMaxIoQueuedPackets = 1024;

}  // namespace pelx::av

PELX_BEGIN_EXPORTS

enum AvDataType : int32_t { kVideoData = 0, kAudioData = 1 };

/// The SendData operation on the packet protocol: type 0 a video frame, 1 an audio frame, any other
/// answers 0. Checks the connection, queues the frame and counts it for the statistics: 0; AV_ER_INVALID_ARG;
/// -20008 when not connected; the session's codes; -20020 for a client without two-way streaming; for
/// audio -20025 and -20026 on a closed channel; the queue's codes; for video KUVE's refusal while it is on.
int32_t avSendFramePacket(AVConn* conn, int32_t type, const char* data, int32_t size, const void* frameInfo,
                          int32_t frameInfoSize);

/// Cuts one frame into packets, its frame information last, and queues them. 0; AV_ER_EXCEED_MAX_SIZE when
/// the send queue or the frame reaches the resend queue's size, or the frame needs more than 65535
/// packets (64 MiB); AV_ER_INVALID_ARG for frame information
/// above 1024 bytes; AV_ER_MEM_INSUFF, with nothing of the frame left queued.
int32_t avNewSendFrameData(AVConn* conn, const char* data, int32_t size, const void* frameInfo,
                           int32_t frameInfoSize, uint8_t packetType);

/// Queues packet `index` of frame `frmNo` (data size and frame-information size of the whole frame).
int32_t avPutDataToAVFrameFifo(AVInfo_t* info, const uint8_t* payload, uint32_t payloadSize, uint32_t frmNo,
                               uint32_t frameDataSize, uint32_t frameInfoSize, uint16_t index,
                               uint8_t packetType);

/// Cuts one IO message (a null buffer: the IO type alone) into packets of IO frame `frmNo` with the op
/// code `flags`, and gives the first and last packet number when asked. 0; AV_ER_MEM_INSUFF; or
/// AV_ER_EXCEED_MAX_SIZE, with nothing queued, for kMaxIoMessageBytes of data or more, and, for any but the
/// application's own message, when it would take the IO messages held past kMaxIoQueuedBytes or
/// kMaxIoQueuedPackets (the numbers given are then the next one's, so that none was taken).
int32_t avPutDataToIOFrameFifo(AVInfo_t* info, uint32_t ioType, const uint8_t* buffer, uint32_t size,
                               uint32_t frmNo, uint8_t flags, uint16_t* firstPacketNo,
                               uint16_t* lastPacketNo);

/// Drops what is left of an abandoned IO message and queues the exit message that tells the peer.
int32_t avPutExitToIOFrameFifo(AVInfo_t* info, uint32_t ioType, uint32_t frmNo, uint16_t firstPacketNo,
                               uint16_t lastPacketNo);

/// Each hands out the counter and advances it: the next IO frame number (also the one whose
/// acknowledgement is awaited), and the next application frame number.
void __getIOCtrlFrmNo(AVInfo_t* info, uint32_t* frmNo);
void __getDataFrmNo(AVInfo_t* info, uint32_t* frmNo);

PELX_END_EXPORTS

namespace pelx::av {

/// After avPutDataToIOFrameFifo refused IO frame `frmNo`, whose first and last packet numbers it gave: leaves
/// no gap in the IO frames, which the peer takes strictly in order, nor in the IO packet numbers, which an
/// acknowledgement must reach before the IO-control send that waits sees its message through. Under the
/// connection lock, before any other IO is queued.
void abandonIoFrame(AVInfo_t& info, uint32_t ioType, uint32_t frmNo, uint16_t first, uint16_t last);

}  // namespace pelx::av
