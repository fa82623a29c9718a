#include "pem.h"

#include <openssl/pem.h>

namespace pelx {
namespace {

/// Left to itself, OpenSSL would ask at the terminal and wait.
int noPassphrase(char*, int, int, void*) {
    return -1;
}

}  // namespace

KeyHandle readPemKey(const char* pem, QOVA3rdKeyType type) {
    if (pem == nullptr || (type != PUBLIC_KEY && type != PRIVATE_KEY)) return nullptr;
    const BioHandle text(BIO_new_mem_buf(pem, -1));
    if (!text) return nullptr;
    const auto read = type == PUBLIC_KEY ? PEM_read_bio_PUBKEY : PEM_read_bio_PrivateKey;
    return KeyHandle(read(text.get(), nullptr, noPassphrase, nullptr));
}

}  // namespace pelx
