// The frame protocol of older peers, as the operations and the read thread reach it. Each call named
// here but the read thread's handlers takes the connection lock itself; the handlers run under it.
#pragma once

#include <cstdint>

#include "connection/av_conn.h"
#include "frame/messages.h"

PELX_BEGIN_EXPORTS

/// Empties the frame protocol's resend buffer under its lock: 0.
int32_t _resetVideoBuffer(AVInfo_t* info);
/// Sets the target's reset statuses, the video's, the audio's or both, back to RESET_OK.
void _resetResetStatus(AVInfo_t* info, AV_RESET_TARGET target);

PELX_END_EXPORTS

namespace pelx::av::frame {

// The read thread. A handler's result is the write result that met a session's end, else 0 or -1.

/// Hands one frame-protocol datagram to its role's handler; a control one when `control`.
int32_t dispatchFrame(AVConn* conn, Bytes datagram, bool control);
int32_t _avServerCtrlHandler(AVConn* conn, const FrameDatagram& d);
int32_t _avClientCtrlHandler(AVConn* conn, const FrameDatagram& d);
int32_t _avClientDataHandler(AVConn* conn, const FrameDatagram& d);

// Video, server side.
int32_t _avSendFrameData(AVConn* conn, const char* data, int32_t size, const void* frameInfo,
                         int32_t frameInfoSize);
int32_t _avServResetBuffer_old(AVConn* conn, uint32_t target, uint32_t timeoutMs);
/// The client's answer to a reset: 0 when it matches the reset that was sent, else -1.
int32_t takeResetAnswer(AVConn* conn, const FrameDatagram& d);
/// Whether a reset whose answer did not come in its time holds the frames of this medium back: the
/// client may be on either serial, so a frame sent now may be dropped, or numbered other than it
/// expects. Writes the reset again, once a step, until it is answered. 0 when not held; else
/// AV_ER_EXCEED_MAX_SIZE, or the session's end that the write met.
int32_t heldByUnansweredReset(AVConn* conn, bool video);
/// Empties the resend buffer, as a reset and the client's clean ask.
void __resetVideoBuffer(AVConn* conn);

// Video, client side.
int32_t _avRecvFrameData_new(AVConn* conn, char* buffer, int32_t bufferSize, int32_t* outSize,
                             int32_t* outFrameSize, char* frameInfo, int32_t frameInfoSize,
                             int32_t* outFrameInfoSize, uint32_t* frmNo);
int32_t _avClientDropFrames(AVConn* conn);
/// Forgets every request and completion record, as a reset and a clean do.
void forgetRequests(AVConn* conn);
/// The client's answer to the server's reset message.
int32_t clientTakesReset(AVConn* conn, const FrameDatagram& d);

// Audio.
int32_t _avSendAudioData(AVConn* conn, const char* data, int32_t size, const void* frameInfo,
                         int32_t frameInfoSize);
int32_t _avRecvAudioData_old(AVConn* conn, char* buffer, int32_t bufferSize, char* frameInfo,
                             int32_t frameInfoSize, uint32_t* frmNo);
/// A client's resend request for audio frames (op 5 or 22): each one listed is resent or reported lost.
void __doServHandleAudioResend(AVConn* conn, const FrameDatagram& d);
/// A client holds a reliable audio frame: its slot is freed, and the message answered.
int32_t takeAudioCompleted(AVConn* conn, const FrameDatagram& d);
int32_t audioClientData(AVConn* conn, const FrameDatagram& d);
/// A video frame that the receive call completed and that carries an audio frame: filed in a slot.
void fileAudioFromVideo(AVConn* conn, const uint8_t* data, uint32_t dataSize, const uint8_t* info,
                        uint32_t infoSize);
/// Frees every slot's data and clears all of them, numbers included, as a clean of the audio does.
void __initAVConnAudioSlot(AVConn* conn);
/// Frees the slots' data and marks them empty, as a server's audio reset does.
void __unInitAVConnAudioSlot(AVConn* conn);
/// Frees the ready slots whose frames come after frmNo, as a client's reset does.
void _Audio_Remove_Slot_Data_Bigger_Than(AVConn* conn, uint32_t frmNo);
int32_t _avCheckAudioBuf(AVConn* conn);

// IO control and inner IO.
int32_t _avSendIOCtrl_Old(AVConn* conn, uint32_t ioType, const char* data, int32_t size);
int32_t _avRecvIOCtrl_old(AVConn* conn, uint32_t* ioType, char* buffer, int32_t bufferSize,
                          uint32_t timeoutMs);
int32_t takeIoCtrl(AVConn* conn, const FrameDatagram& d);
void takeIoCtrlAck(AVConn* conn, const FrameDatagram& d);
int32_t takeInnerIo(AVConn* conn, const FrameDatagram& d);
/// Sends an inner message and waits for its acknowledgement, or for the session's end or a stop. The
/// caller holds the connection lock once, which the wait lets go.
int32_t _avSendIOCtrl_inner(AVConn* conn, uint32_t ioType, Bytes data);

// Buffer cleaning, client side.
int32_t cleanClientBuffer(AVConn* conn, uint32_t target);

// What several of them share.

/// True when the connection was stopped or lost while a call had let go of its lock.
bool stoppedMeanwhile(const AVConn* conn);
/// Lets go of the connection lock for up to `ms`, waking early on a stop; false when the call is to end.
bool pauseUnlocked(AVConn* conn, uint32_t ms);
/// The send interval of the session's path, in ms.
uint32_t sendIntervalMs(const AVConn* conn);
void count(AVConn* conn, uint32_t event, uint32_t value);

}  // namespace pelx::av::frame
