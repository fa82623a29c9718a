// The state of one secure channel. The handshake's thread has it to itself until `connected` is set; from
// then on OpenSSL is entered under `mutex` alone, which comes before the core's session lock.
#pragma once

#include <atomic>

#include "core_internal.h"
#include "openssl_handles.h"
#include "record_filter.h"
#include "schl_internal.h"

struct st_sCHLInfo {
    pelx::SessionChannel link;
    pelx::SslHandle ssl;
    pelx::Mutex mutex;
    pelx::Bytes incoming;    ///< The records that the running call into OpenSSL has yet to take.
    int32_t last_error = 0;  ///< The core's code for a write that failed in that call.
    pelx::RecordFilter filter;
    int32_t maxWrite = 0;
    std::atomic<int32_t> handshake_time_ms{0};
    std::atomic<bool> connected{false};
    std::atomic<bool> isShutdown{false};
};
