// The BIO through which TLS writes to a socket. OpenSSL's own raises SIGPIPE when the peer is gone,
// and a library may not decide how its process handles signals.
#pragma once

#include "openssl_handles.h"

namespace pelx {

/// Null without memory. `fd` must outlive the writer.
BioHandle newSocketWriter(int32_t* fd);

}  // namespace pelx
