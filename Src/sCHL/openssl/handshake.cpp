// The handshake and its time limit. It runs on the caller's thread, with no lock held.
#include "outcome.h"
#include "schl_log.h"
#include "session_bio.h"

using namespace pelx;

namespace {

/// OpenSSL's own first wait is a whole second.
constexpr unsigned kFirstRetransmissionUs = 100'000;

// OpenSSL passes 0 for the first wait and the last one after that, which gives 100, 200, 400 ms
// and so on.
unsigned nextRetransmission(SSL*, unsigned currentUs) {
    return currentUs == 0 ? kFirstRetransmissionUs : 2 * currentUs;
}

// No timer running means there is nothing to resend, so the caller's own limit decides.
Deadline retransmissionTime(SSL* ssl) {
    timeval left{};
    if (DTLSv1_get_timeout(ssl, &left) != 1) return Deadline::never();
    return Deadline::after(std::chrono::seconds(left.tv_sec) + std::chrono::microseconds(left.tv_usec));
}

// The filter and maxWrite must be ready before `connected` lets other threads in. If arming fails,
// the channel stays unconnected.
int32_t becomeConnected(st_sCHLInfo& channel) {
    if (!channel.filter.arm(channel.ssl.get())) return PELX_sCHL_ERROR_INTERNAL;
    channel.maxWrite = static_cast<int32_t>(DTLS_get_data_mtu(channel.ssl.get()));
    channel.connected = true;
    return 0;
}

int32_t runHandshake(st_sCHLInfo& channel, int (*advance)(SSL*), bool server) {
    SSL* ssl = channel.ssl.get();
    DTLS_set_timer_cb(ssl, nextRetransmission);
    channel.filter.watch(ssl, server);

    const Deadline end = Deadline::afterMs(channel.handshake_time_ms);
    uint8_t datagram[PELX_MAX_PACKET_SIZE];
    // The first turn has no datagram: a client must speak first, a server just learns that it has
    // to wait.
    int32_t size = 0;
    while (!end.passed()) {
        if (channel.isShutdown) return PELX_ER_TIMEOUT;
        const SslCall call(channel, mutableBytesAt(datagram, size));
        // Resends our last flight if its timer has run out, then lets OpenSSL go on; a failed
        // resend counts as a failed call.
        const int category = call.categoryOf(DTLSv1_handle_timeout(ssl) < 0 ? -1 : advance(ssl));
        if (category == SSL_ERROR_NONE) return becomeConnected(channel);
        if (category != SSL_ERROR_WANT_READ) return translate_Error(category, channel);

        // Waits for whichever comes first. With 3 s left and a resend due in 100 ms, a quiet wait
        // ends after 100 ms with size 0, and the next turn resends.
        size = receiveRecords(channel, datagram, std::min(end, retransmissionTime(ssl)));
        if (size < 0) return size;
    }
    return PELX_sCHL_ERROR_HANDSHAKE_TIMEOUT;
}

int32_t handshake(const char* caller, PELX_sCHL* channel, int (*advance)(SSL*), bool server) {
    if (channel == nullptr) return PELX_ER_INVALID_ARG;
    const SessionChannel& link = channel->link;
    LOG_I("[%s] SID[%d] ChId[%d]", caller, link.sid(), link.channel());
    const int32_t result = channel->connected ? 0 : runHandshake(*channel, advance, server);
    LOG_I("[%s] SID[%d] ChId[%d] ret[%d]", caller, link.sid(), link.channel(), result);
    return result;
}

}  // namespace

int32_t PELX_sCHL_set_dtls_connect_timeout_ms(PELX_sCHL* channel, uint32_t timeout_msec) {
    LOG_I("[%s] timeout_msec[%u]", __func__, timeout_msec);
    if (channel == nullptr) return PELX_ER_INVALID_ARG;
    channel->handshake_time_ms = static_cast<int32_t>(std::min<uint32_t>(timeout_msec, INT32_MAX));
    return 0;
}

int32_t PELX_sCHL_set_dtls_connect_timeout(PELX_sCHL* channel, uint32_t timeout_sec) {
    constexpr uint32_t kMsPerSecond = 1000;
    // Clamped before the product can wrap: 5,000,000 s becomes 4,294,967 s, or 4,294,967,000 ms,
    // which the other setter cuts to INT32_MAX.
    const uint32_t seconds = std::min(timeout_sec, UINT32_MAX / kMsPerSecond);
    return PELX_sCHL_set_dtls_connect_timeout_ms(channel, seconds * kMsPerSecond);
}

int32_t PELX_sCHL_accept(PELX_sCHL* channel) {
    return handshake(__func__, channel, SSL_accept, true);
}

int32_t PELX_sCHL_connect(PELX_sCHL* channel) {
    return handshake(__func__, channel, SSL_connect, false);
}
