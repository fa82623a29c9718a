// The packet protocol's receive engine: every datagram that the read thread reads, one call each, under
// the connection lock.
#pragma once

#include <cstdint>

#include "connection/av_conn.h"

/// Handles one datagram of `size` bytes; every record that it reads lies within them. 0, or for IO
/// packets the result of the IO handling.
int32_t _doAVTransNew(AVConn* thiz, const uint8_t* datagram, int32_t size);
