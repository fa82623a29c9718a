// The packet protocol's receive engine and the delivery of what it received: every datagram that the
// read thread reads, one call each, under the connection lock; and the application's receive calls,
// which assemble and hand out frames and IO messages under the same lock.
#pragma once

#include <cstdint>

#include "connection/av_conn.h"
#include "packet/records.h"

/// What Get with AV_GET_CONNECTION_STATUS fills: the link as this side sees it.
struct AVConnectionStatus {
    uint32_t cb;  ///< 36, set by the caller
    uint32_t AvVersion;
    uint16_t RoundTripTime;  ///< ms
    uint16_t LostRate;       ///< percent
    uint16_t BandWidth;      ///< KB a second
    uint16_t reserved;
    uint32_t MinRTT;
    uint32_t LastBw;
    uint32_t LastRtt;
    uint32_t LastCwnd;
    uint32_t InFlight;
};
static_assert(sizeof(AVConnectionStatus) == 36);

// The engine, on the read thread under the connection lock.

/// Handles one datagram of `size` bytes; every record that it reads lies within them. 0, or for IO
/// packets the result of the IO handling.
int32_t _doAVTransNew(AVConn* thiz, const uint8_t* datagram, int32_t size);

/// Queues one received packet under `packetType`. 0 queued, 1 dropped, 2 a duplicate or already
/// delivered, -1 an unknown type. The frame head was checked against its payload.
int32_t _putPacketIntoPacketQueue(AVConn* thiz, const uint8_t* payload, const AVFrameHead* frame,
                                  uint8_t packetType);

/// Rebuilds the missing packets of one FEC group and queues them. 0, or -1 when a rebuilt packet was not
/// to be trusted and the group was discarded.
int32_t _do_fec_decode(AVConn* thiz, uint16_t group);

/// Completes the next IO frame in order when all its packets are held: 0 for a user frame, the inner
/// dispatcher's result for an inner one, -1 when nothing could be completed, AV_ER_MEM_INSUFF, or
/// AV_ER_EXCEED_MAX_SIZE when the IO buffers are full (the frame is dropped unacknowledged).
int32_t _recvIOFrame(AVConn* thiz);

/// Runs the handler of an inner IO frame; `body` holds the `size` bytes that the frame carried after its
/// IO type, and zeros behind them up to the frame's whole packets. 0, or -1 for a repeated buffer exchange.
int32_t _doIOTypeInner_new(AVConn* thiz, uint32_t ioType, const uint8_t* body, uint32_t size);

// Delivery, on the application's threads; each takes the connection lock itself.

/// Moves every new AV packet into its frame. Under the connection lock.
void _putPacketIntoFrameQueue(AVConn* thiz);

/// Moves assembled frames, in order, to the ready queues. 0, or AV_ER_DATA_NOREADY when it stopped to
/// wait for a frame. Under the connection lock.
int32_t _putFrameIntoRecvQueue(AVConn* thiz);

/// Takes one frame of `type` (0 video, 1 audio, 2 the next in joint order) from a ready queue into the
/// caller's buffers. The frame size; AV_ER_INCOMPLETE_FRAME or AV_ER_LOSED_THIS_FRAME for what was
/// given up; AV_ER_BUFPARA_MAXSIZE_INSUFF with the frame kept; AV_ER_DATA_NOREADY; AV_ER_INVALID_ARG.
int32_t avGetFrameData(AVConn* thiz, int32_t type, char* data_buf, int32_t data_buf_size,
                       int32_t* out_data_size, int32_t* out_frm_size, char* frm_info_buf,
                       int32_t frm_info_buf_size, int32_t* out_frm_info_size, int32_t* out_data_type);

/// One frame for the caller, as avGetFrameData, after the session and stop checks; `frm_no` gets the
/// running index of the frame's kind. Never waits.
int32_t avRecvData_new(AVConn* thiz, int32_t recv_data_type, char* data_buf, int32_t data_buf_size,
                       int32_t* out_data_size, int32_t* out_frm_size, char* frm_info_buf,
                       int32_t frm_info_buf_size, int32_t* out_frm_info_size, uint32_t* frm_no,
                       int32_t* out_data_type);

/// The next user IO message, waiting up to `timeout_ms` (0: one look). Its length; AV_ER_TIMEOUT,
/// AV_ER_DATA_NOREADY, AV_ER_BUFPARA_MAXSIZE_INSUFF (the message is kept), or a session or stop code.
int32_t avRecvIOCtrl_new(AVConn* thiz, uint32_t* pioType, char* ioCtrlBuf, int32_t ioCtrlBufMaxSize,
                         uint32_t timeout_ms);

/// Complete frames held, by kind: assembled ones and those ready. 0 or a session or stop code.
int32_t avCheckAVFrameBuf_new(AVConn* thiz, int32_t* audioCount, int32_t* videoCount);

/// The share of the receive buffer in use, 0 to 1.
float avClientRecvBufUsageRate_new(AVConn* thiz);

/// What Get with AV_GET_CONNECTION_STATUS answers: 0 with the record filled, AV_ER_INVALID_ARG for a
/// null record, AV_ER_NOT_SUPPORTED on the frame protocol. Under the connection lock.
int32_t _avStatusCheck(AVConn* thiz, AVConnectionStatus* psAvStatus);

/// Frames waiting in the server's AV send queue, by kind. 0 or AV_ER_MEM_INSUFF.
int32_t _avGetResendQueueFrameCount(AVConn* thiz, int32_t* video_count, int32_t* audio_count);

/// Tells the client how large its receive buffer may be. The result of queueing the message.
int32_t _avSetClientMaxBufSize(AVConn* thiz, uint32_t buf_size_kb);
