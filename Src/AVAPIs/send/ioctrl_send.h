// The blocking IO-control send of the packet protocol and its cancellation. Application threads, under
// the connection lock except while they wait for the peer's acknowledgement.
#pragma once

#include <cstdint>

#include "connection/av_conn.h"
#include "pelx/export.h"

PELX_BEGIN_EXPORTS

/// Queues one IO-control message and waits until the peer acknowledges it: 0; AV_ER_EXCEED_MAX_SIZE for
/// a message of 131068 bytes or more; AV_ER_IOCTRL_SEND_BUSY while another waits; AV_ER_CLEAN_BUFFER_RUNNING
/// for a user message during a buffer clean; -20026 or -20025 when the channel closed; the session's and the
/// stop's codes; AV_ER_IOCTRL_SEND_EXITED after avSendIOCtrlExit. A stop never ends it with 0; an
/// acknowledgement that came before the session ended does, however soon the session ends after it.
int32_t avSendIOCtrlFrame(AVConn* conn, uint32_t ioType, const char* buffer, int32_t size, uint8_t flags);

/// Makes the IO-control send that waits now give up, if one does: 0, or AV_ER_INVALID_ARG when not
/// connected. A send that begins later is not affected.
int32_t avSendIOCtrlExitFrame(AVConn* conn);

PELX_END_EXPORTS
