// The client's lists of what it still owes the server: resend requests by frame, and completion records
// that wait for the server's acknowledgement. Under the connection lock; the request list also under
// m_resendBufferLock.
#pragma once

#include "frame/frame_protocol.h"

namespace pelx::av::frame {

/// For repeatCompletions: no frame is too far ahead.
inline constexpr uint32_t kNoCompletionsWithin = 0xFFFFFFFF;

/// Lists a request for the frame (positions, or the whole frame when count is 0) unless one with the
/// same count is listed. The sending time of the request that was listed before, else 0, in `sentAt`;
/// false when memory ran out, with no request listed.
bool _AVInfo_FillResendReq(AVConn* conn, uint32_t frmNo, uint16_t count, const uint16_t* positions,
                           uint32_t& sentAt);
/// Sends the frame's request at once; false when the write failed and the request went.
bool _AVInfo_ResendReqByFrmNo(AVConn* conn, uint32_t frmNo);
/// Frees the frame's requests: the sending time of the last one, or 0.
uint32_t _AVInfo_RemoveResendReq(AVConn* conn, uint32_t frmNo);
/// Crosses a position that arrived off the frame's request.
void _AVInfo_RemoveOnePosOfResendReq(AVConn* conn, uint32_t frmNo, uint16_t pos);
/// The pass of the receive call: repeats the requests whose last sending is a round trip old.
void _AVInfo_ResendReq(AVConn* conn, uint32_t now);
/// After 15 receive calls without the expected frame, asks for what it lacks.
void _avCheckResendRequest(AVConn* conn);

void _AVInfo_FillCompletedAck(AVConn* conn, block_fifo_t* list, uint32_t frmNo, uint32_t now);
void _AVInfo_RemoveCompletedAck(block_fifo_t* list, uint32_t frmNo);
/// Repeats the completions older than `holdMs`; `op` names the message, video or audio.
void repeatCompletions(AVConn* conn, block_fifo_t* list, uint32_t now, uint32_t holdMs, uint8_t op,
                       uint32_t serial, uint32_t withinOf);

}  // namespace pelx::av::frame
