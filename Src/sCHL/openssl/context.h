// A context is OpenSSL's own, behind a type that keeps OpenSSL out of the public header.
#pragma once

#include <openssl/ssl.h>

#include "pelx/schl.h"

namespace pelx {

inline SSL_CTX* sslContextOf(PELX_sCHL_CTX* context) {
    return reinterpret_cast<SSL_CTX*>(context);
}

}  // namespace pelx
