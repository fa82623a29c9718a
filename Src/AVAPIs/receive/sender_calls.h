// What the receiving side calls on the sending side and in the module: the answers of the buffer
// exchanges, the IO queue that carries our own inner messages, and the module-wide buffer setting. Each
// is defined beside the work that it does; this only says what the receive side relies on.
#pragma once

#include <atomic>
#include <cstdint>

#include "connection/av_conn.h"
#include "pelx/export.h"

PELX_BEGIN_EXPORTS

/// One received inner-IO message of type 34 to 37, `body` being what follows its IO type. 0 when handled;
/// -1 when ignored (a repeated serial, a short body, a type of another role). On the read thread, under
/// the connection lock.
int32_t _avDoCleanResetInnerIO(AVConn* conn, uint32_t ioType, const uint8_t* body, int32_t size);

/// Cuts one IO message into packets of IO frame `frmNo` with the op code `flags`. 0 or AV_ER_MEM_INSUFF.
int32_t avPutDataToIOFrameFifo(AVInfo_t* info, uint32_t ioType, const uint8_t* buffer, uint32_t size,
                               uint32_t frmNo, uint8_t flags, uint16_t* firstPacketNo,
                               uint16_t* lastPacketNo);

/// Hands out the next IO frame number and advances it.
void __getIOCtrlFrmNo(AVInfo_t* info, uint32_t* frmNo);

/// Whether the application set the client buffer size for the whole module.
extern std::atomic<bool> gUsrSetMaxClientBufKbSize;

PELX_END_EXPORTS
