// One call into OpenSSL on a channel, and what its failure means in our codes.
#pragma once

#include "channel.h"
#include "error_queue.h"

PELX_BEGIN_EXPORTS

/// The code for an SSL_get_error category. For a protocol error it takes the reason from the error queue.
int32_t translate_Error(int category, const st_sCHLInfo& channel);

PELX_END_EXPORTS

namespace pelx {

/// Lives for one call into OpenSSL, until its result has been translated.
class [[nodiscard]] SslCall {
public:
    /// OpenSSL may read the datagram during the call.
    explicit SslCall(st_sCHLInfo& channel, MutableBytes datagram = {}) : channel_(channel) {
        channel.incoming = datagram.first(channel.filter.sift(datagram));
        channel.last_error = 0;
    }
    ~SslCall() { channel_.incoming = {}; }

    int categoryOf(int result) const { return SSL_get_error(channel_.ssl.get(), result); }

private:
    st_sCHLInfo& channel_;
    CleanErrorQueue errors_;
};

constexpr int32_t dtlsError(int categoryOrReason) {
    return PELX_sCHL_ERROR_DTLS_BASE - categoryOrReason;
}

}  // namespace pelx
