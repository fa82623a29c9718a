// OpenSSL keeps a queue of errors for each thread, which the application's own use of it shares.
#pragma once

#include <openssl/err.h>

namespace pelx {

/// Empties the queue at both ends of its scope: SSL_get_error takes whatever lies there for the failure of
/// the last call, ours or the application's.
class [[nodiscard]] CleanErrorQueue {
public:
    CleanErrorQueue() { clear(); }
    ~CleanErrorQueue() { clear(); }
    CleanErrorQueue(const CleanErrorQueue&) = delete;
    CleanErrorQueue& operator=(const CleanErrorQueue&) = delete;

private:
    static void clear() {
        if (ERR_peek_error() != 0) ERR_clear_error();
    }
};

}  // namespace pelx
