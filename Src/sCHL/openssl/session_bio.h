// Carries a secure channel's records as datagrams of its session channel. The BIO never waits: the caller
// receives a datagram first, with no lock held, and then has OpenSSL take it from the BIO.
#pragma once

#include <openssl/bio.h>

#include "channel.h"

PELX_BEGIN_EXPORTS

/// The caller frees the method. A BIO of it has its st_sCHLInfo as data.
BIO_METHOD* BIO_custom_new();

PELX_END_EXPORTS

namespace pelx {

/// Kept as long as the process, since a channel may outlive the core. Null when memory ran out.
const BIO_METHOD* sessionBioMethod();

/// Waits for the next datagram and gives its size: 0 at the deadline, on a shutdown and when cancelled;
/// PELX_sCHL_ERROR_RECV_SIMPLE_DATA for a plain one; or the session's error.
int32_t receiveRecords(const st_sCHLInfo& channel, MutableBytes buffer, Deadline deadline,
                       const std::atomic<bool>* cancel = nullptr);

}  // namespace pelx
