// Digests, Base64, ciphers and key agreement over libcrypto, for any thread. Applications use them too,
// so they are declared in the public header.
#pragma once

#include "pelx/crypto.h"

enum QOVA3rdOpType : uint32_t { DECRYPT, ENCRYPT };
