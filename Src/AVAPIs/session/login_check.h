// The server's check of a login, its answer and the two-way decision. The read thread, under the
// connection lock.
#pragma once

#include <cstdint>

#include "connection/av_conn.h"

/// A login datagram of `size` bytes, old head and body, with its op code. The answer's write result, 0
/// when the answer was queued, the session status when it is negative, or -1 when no answer is due.
int32_t _avProcessLoginPacket(AVConn* thiz, const uint8_t* datagram, int32_t size, uint16_t opCode);
