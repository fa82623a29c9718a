// Reads keys from PEM text.
#pragma once

#include "QOVA3rdEncrypt.h"
#include "openssl_handles.h"

namespace pelx {

/// A key of whichever algorithm, or null.
KeyHandle readPemKey(const char* pem, QOVA3rdKeyType type);

}  // namespace pelx
