/*
 * Carries an application's data over DTLS on one channel of a session, from the creation of the
 * OpenSSL object to its end. A read waits for a datagram with no lock held, then lends it to
 * OpenSSL for a single call under the channel's mutex, so a writer is held up only for that call.
 * Reads and writes are refused until the handshake has set `connected`, and again once a shutdown
 * has been asked for. Whoever frees the channel must first see its other callers gone.
 */
#include "channel.h"

#include <optional>

#include "allocation.h"
#include "context.h"
#include "outcome.h"
#include "schl_log.h"
#include "session_bio.h"

using namespace pelx;

namespace {

constexpr int64_t kReadWaitMs = 200;

// The codes that translate_Error would give if OpenSSL itself had failed for these reasons.
constexpr int32_t kNotConnected = dtlsError(SSL_R_UNINITIALIZED);
constexpr int32_t kWriteAfterShutdown = dtlsError(SSL_R_PROTOCOL_IS_SHUTDOWN);

Owned<st_sCHLInfo> makeChannel(SSL_CTX* context, int32_t sid, int32_t number) {
    if (context == nullptr || number < 0 || number >= PELX_MAX_CHANNELS) return nullptr;
    const CleanErrorQueue errors;
    auto channel = makeOwned<st_sCHLInfo>();
    const BIO_METHOD* method = sessionBioMethod();
    if (!channel || method == nullptr) return nullptr;

    channel->link = SessionChannel(sid, static_cast<uint8_t>(number));
    channel->ssl.reset(SSL_new(context));
    SSL* ssl = channel->ssl.get();
    // The PSK dispatcher finds its way back from the SSL to the channel through this pointer.
    if (ssl == nullptr || SSL_set_app_data(ssl, channel.get()) != 1) return nullptr;
    BIO* bio = BIO_new(method);
    if (bio == nullptr) return nullptr;
    BIO_set_data(bio, channel.get());
    // With one BIO for both directions this takes over the single reference, so `ssl` frees it
    // from here on.
    SSL_set_bio(ssl, bio, bio);
    return channel;
}

/// The result of the read; nothing when OpenSSL needs another datagram first.
std::optional<int32_t> decrypt(st_sCHLInfo& channel, MutableBytes datagram, MutableBytes buffer) {
    // Declared before the call object and so released after it: `incoming` is emptied while the
    // mutex is still held.
    const Lock lock(channel.mutex);
    const SslCall call(channel, datagram);
    const SessionChannel& link = channel.link;
    const auto size = static_cast<int>(std::min<size_t>(buffer.size(), INT32_MAX));
    const int count = SSL_read(channel.ssl.get(), buffer.data(), size);
    if (count > 0) {
        LOG_V("[%s] SID[%d] ChID[%d] size[%d] ret[%d]", __func__, link.sid(), link.channel(), size, count);
        return count;
    }
    const int category = call.categoryOf(count);
    if (category == SSL_ERROR_WANT_READ) return std::nullopt;
    LOG_E("SID[%d] ChID[%d] size[%d] ret[%d]", link.sid(), link.channel(), size, category);
    return translate_Error(category, channel);
}

int32_t readAfterShutdown() {
    LOG_E("shutdown");
    return PELX_ER_TIMEOUT;
}

bool isBuffer(const void* data, int32_t size) {
    return size == 0 || (size > 0 && data != nullptr);
}

}  // namespace

PELX_sCHL* PELX_sCHL_new(PELX_sCHL_CTX* ctx, int32_t SID, int32_t ChID) {
    LOG_I("[%s] SID[%d] ChID[%d]", __func__, SID, ChID);
    Owned<st_sCHLInfo> channel = makeChannel(sslContextOf(ctx), SID, ChID);
    if (!channel) {
        LOG_E("SID[%d] ChID[%d] return NULL", SID, ChID);
        return nullptr;
    }
    // Scrambling ciphertext hides nothing more. A peer that cannot take this goes on as before.
    PELX_Set_Partial_Encryption(SID, 1);
    return channel.release();
}

void PELX_sCHL_free(PELX_sCHL* channel) {
    if (channel == nullptr) return;
    LOG_I("[%s] SID[%d] ChID[%d]", __func__, channel->link.sid(), channel->link.channel());
    destroy(channel);
}

// First drains what OpenSSL still holds, then feeds it datagrams until one yields data. With a
// 100-byte record and a 40-byte buffer, three calls return 40, 40 and 20, the last two without
// waiting.
int32_t pelx::secureRead(PELX_sCHL& channel, MutableBytes buffer, Deadline deadline,
                         const std::atomic<bool>* cancel) {
    if (channel.isShutdown) return readAfterShutdown();
    if (!channel.connected) return kNotConnected;
    // decrypt takes a count of 0 for a failure, so an empty buffer must not get that far.
    if (buffer.empty()) return 0;
    // The last datagram may have held more than the last read took.
    if (const auto result = decrypt(channel, {}, buffer)) return *result;

    uint8_t datagram[PELX_MAX_PACKET_SIZE];
    do {
        const int32_t size = receiveRecords(channel, datagram, deadline, cancel);
        // Comes before the size, or a reader woken by a shutdown could report 0, as if the time
        // had merely run out.
        if (channel.isShutdown) return readAfterShutdown();
        if (size <= 0) return size;
        if (const auto result = decrypt(channel, mutableBytesAt(datagram, size), buffer)) return *result;
    } while (!deadline.passed());
    return 0;
}

void pelx::wakeSecureReader(const PELX_sCHL& channel) {
    channel.link.wake();
}

int32_t PELX_sCHL_read(PELX_sCHL* channel, void* buffer, int32_t size) {
    if (channel == nullptr || !isBuffer(buffer, size)) return PELX_ER_INVALID_ARG;
    return secureRead(*channel, mutableBytesAt(buffer, size), Deadline::afterMs(kReadWaitMs));
}

// `connected` is set after maxWrite, so a thread that sees it true also sees the final limit.
int32_t pelx::maxSecureWrite(const PELX_sCHL& channel) {
    return channel.connected ? channel.maxWrite : 0;
}

int32_t PELX_sCHL_write(PELX_sCHL* channel, const void* data, int32_t size) {
    if (channel == nullptr || !isBuffer(data, size)) return PELX_ER_INVALID_ARG;
    if (channel->isShutdown) return kWriteAfterShutdown;
    if (!channel->connected) return kNotConnected;
    // OpenSSL ends the connection over a write that no record can hold.
    if (size > channel->maxWrite) return PELX_ER_INVALID_ARG;

    const Lock lock(channel->mutex);
    const SslCall call(*channel);
    const SessionChannel& link = channel->link;
    const int count = SSL_write(channel->ssl.get(), data, size);
    if (count >= 0) {
        LOG_V("[%s] SID[%d] ChID[%d] size[%d] ret[%d]", __func__, link.sid(), link.channel(), size, count);
        return count;
    }
    const int category = call.categoryOf(count);
    LOG_E("SID[%d] ChID[%d] size[%d] ret[%d]", link.sid(), link.channel(), size, category);
    return translate_Error(category, *channel);
}

/// Takes no lock, so that a close callback may call it under the session lock.
int32_t PELX_sCHL_shutdown(PELX_sCHL* channel) {
    if (channel == nullptr) return PELX_ER_INVALID_ARG;
    // The thread that this sends away may free the channel at once.
    const SessionChannel link = channel->link;
    // Set before the wake: a reader woken first could find it still false and go on waiting.
    channel->isShutdown = true;
    link.wake();
    LOG_I("[%s] SID[%d] ChID[%d] ret[%d]", __func__, link.sid(), link.channel(), 0);
    return 0;
}

const char* PELX_sCHL_show_current_cipher(PELX_sCHL* channel) {
    LOG_I("[%s]", __func__);
    // OpenSSL names a null cipher "(NONE)", so the caller gets a string even before the handshake.
    if (channel == nullptr || !channel->connected) return SSL_CIPHER_get_name(nullptr);
    const Lock lock(channel->mutex);
    return SSL_CIPHER_get_name(SSL_get_current_cipher(channel->ssl.get()));
}
