// What the receiving side calls on the sending side and in the module: the answers of the buffer
// exchanges, the IO queue that carries our own inner messages, and the module-wide buffer setting. Each
// is defined beside the work that it does; this only says what the receive side relies on.
#pragma once

#include <cstdint>

#include "connection/av_conn.h"
#include "packet/records.h"

// The buffer exchanges, from the inner IO dispatcher on the read thread, under the connection lock.
// Each answers 0, or -1 for a request whose serial repeats the last one handled (no answer is sent).

/// A client's answer to the server's reset request.
int32_t avHandleResetBuffer(AVConn* thiz, const st_ResetBufNew* request);
/// The server's end of its own reset.
int32_t avHandleResetBufferAck(AVConn* thiz, const st_ResetBufAck* answer);
/// A server's answer to the client's clean request.
int32_t avHandleCleanBuffer(AVConn* thiz, const st_CleanBufNew* request);
/// The client's end of its own clean.
int32_t avHandleCleanBufferAck(AVConn* thiz, const st_CleanBufAck* answer);

/// Takes the next IO frame number of the packet protocol. 0.
int32_t __getIOCtrlFrmNo(AVInfo_t* info, uint32_t* frmNo);

/// Cuts an IO message into IO packets and queues them. 0 or AV_ER_MEM_INSUFF.
int32_t avPutDataToIOFrameFifo(AVInfo_t* info, uint32_t ioType, const char* buffer, int32_t size,
                               uint32_t frmNo, uint8_t flags, uint16_t* firstPacketNo,
                               uint16_t* lastPacketNo);

/// True once the application set the client buffer size for the whole module.
bool avClientBufSizeSetByUser();

/// The rate that the peer acknowledged over the last whole second, in KB a second.
uint16_t avEstimatedBandwidthKB(const AVConn* thiz);
