#include "QOVASSL.h"

#include <openssl/err.h>
#include <poll.h>

#include <cerrno>

#include "allocation.h"
#include "openssl_handles.h"
#include "qova_log.h"
#include "socket_writer.h"

struct QOVASSL_CTX {};

namespace {

constexpr pelx::LogSource kLog{MODULE_GLOBAL, "QOVASSL"};

constexpr int32_t kOpenSslFailed = -1;

/// The TLS 1.2 suites that encrypt and in which the key alone authenticates.
constexpr char kTls12Suites[] = "aPSK:!eNULL";
/// TLS 1.3 binds our keys to SHA-256. A server that picked another hash would have to pass over the key.
constexpr char kTls13Suites[] = "TLS_AES_128_GCM_SHA256:TLS_CHACHA20_POLY1305_SHA256";

struct QOVASSL_CTX_Priv : QOVASSL_CTX {
    pelx::SslContextHandle ctx;
};

struct QOVASSL_Priv : QOVASSL {
    int32_t fd = -1;
    pelx::SslHandle ssl;
};

QOVASSL_Priv* privateOf(QOVASSL* session) {
    return static_cast<QOVASSL_Priv*>(session);
}

SSL* sslOf(const QOVASSL* session) {
    return static_cast<const QOVASSL_Priv*>(session)->ssl.get();
}

bool configure(SSL_CTX* ctx) {
    // A resumed session would be let in without the key callback being asked.
    SSL_CTX_set_session_cache_mode(ctx, SSL_SESS_CACHE_OFF);
    SSL_CTX_set_num_tickets(ctx, 0);
    // Without renegotiation no write of an established session has to wait for a read.
    SSL_CTX_set_options(ctx, SSL_OP_NO_TICKET | SSL_OP_NO_RENEGOTIATION);
    SSL_CTX_set_mode(ctx, SSL_MODE_ENABLE_PARTIAL_WRITE | SSL_MODE_ACCEPT_MOVING_WRITE_BUFFER);
    return SSL_CTX_set_min_proto_version(ctx, TLS1_2_VERSION) == 1 &&
           SSL_CTX_set_cipher_list(ctx, kTls12Suites) == 1 &&
           SSL_CTX_set_ciphersuites(ctx, kTls13Suites) == 1;
}

int32_t newContext(const SSL_METHOD* method, QOVASSL_CTX** context) {
    auto record = pelx::makeOwned<QOVASSL_CTX_Priv>();
    if (!record) {
        LOG_E("qova_platform_malloc error!!");
        return TERROR_ENOMEM;
    }
    record->ctx.reset(SSL_CTX_new(method));
    if (!record->ctx || !configure(record->ctx.get())) return kOpenSslFailed;
    *context = record.release();
    return 0;
}

/// A TLS 1.3 server is free to pass over the offered key and show a certificate.
void refuseCertificates(SSL_CTX* ctx) {
    SSL_CTX_set_verify(ctx, SSL_VERIFY_PEER, nullptr);
    SSL_CTX_set_cert_verify_callback(
        ctx, [](X509_STORE_CTX*, void*) { return 0; }, nullptr);
}

unsigned openssl_psk_server_callback(SSL* ssl, const char* identity, unsigned char* psk,
                                     unsigned maxPskLength) {
    auto* session = static_cast<QOVASSL*>(SSL_get_app_data(ssl));
    if (session->server_callback == nullptr) return 0;
    return session->server_callback(session->callback_args, session, identity, psk, maxPskLength);
}

unsigned openssl_psk_client_callback(SSL* ssl, const char* hint, char* identity, unsigned maxIdentityLength,
                                     unsigned char* psk, unsigned maxPskLength) {
    auto* session = static_cast<QOVASSL*>(SSL_get_app_data(ssl));
    if (session->client_callback == nullptr) return 0;
    return session->client_callback(session->callback_args, session, hint, identity, maxIdentityLength, psk,
                                    maxPskLength);
}

struct Step {
    int result;
    int error;

    bool succeeded() const { return result > 0; }
    bool wantsSocket() const { return error == SSL_ERROR_WANT_READ || error == SSL_ERROR_WANT_WRITE; }
};

/// SSL_get_error goes by the thread's error queue, where another session's failure may still lie.
template <class Call, class... Arguments>
Step takeStep(Call call, QOVASSL* session, Arguments... arguments) {
    ERR_clear_error();
    const int result = call(sslOf(session), arguments...);
    const Step step{result, SSL_get_error(sslOf(session), result)};
    if (!step.succeeded()) ERR_clear_error();
    return step;
}

/// Waits for whatever the last write lacked.
terror_t awaitSocket(QOVASSL* session) {
    const short wanted = SSL_want_read(sslOf(session)) ? POLLIN : POLLOUT;
    pollfd socket{privateOf(session)->fd, static_cast<short>(wanted | POLLPRI), 0};
    if (poll(&socket, 1, -1) < 0 && errno != EINTR) return tos_convert_error(errno);
    return (socket.revents & POLLPRI) != 0 ? -TERROR_EIO : 0;
}

}  // namespace

int32_t QOVASSL_CTX_Server_New(QOVASSL_CTX** context) {
    LOG_I("[SSL_server] version[%s]", OpenSSL_version(OPENSSL_VERSION));
    return newContext(TLS_server_method(), context);
}

int32_t QOVASSL_CTX_Client_New(QOVASSL_CTX** context) {
    LOG_I("[SSL_client] version[%s]", OpenSSL_version(OPENSSL_VERSION));
    const int32_t result = newContext(TLS_client_method(), context);
    if (result == 0) refuseCertificates(static_cast<QOVASSL_CTX_Priv*>(*context)->ctx.get());
    return result;
}

void QOVASSL_CTX_Delete(QOVASSL_CTX* context) {
    pelx::destroy(static_cast<QOVASSL_CTX_Priv*>(context));
}

int32_t QOVASSL_new(QOVASSL_CTX* context, QOVASSL** session) {
    auto record = pelx::makeOwned<QOVASSL_Priv>();
    if (!record || context == nullptr) return kOpenSslFailed;
    record->ssl.reset(SSL_new(static_cast<QOVASSL_CTX_Priv*>(context)->ctx.get()));
    QOVASSL* publicPart = record.get();
    if (!record->ssl || SSL_set_app_data(record->ssl.get(), publicPart) != 1) return kOpenSslFailed;
    *session = record.release();
    return 0;
}

void QOVASSL_Delete(QOVASSL* session) {
    pelx::destroy(privateOf(session));
}

terror_t QOVASSL_set_fd(QOVASSL* session, int32_t fd) {
    QOVASSL_Priv* record = privateOf(session);
    pelx::BioHandle reader(BIO_new_socket(fd, BIO_NOCLOSE));
    pelx::BioHandle writer = pelx::newSocketWriter(&record->fd);
    if (!reader || !writer) return -TERROR_EIO;
    record->fd = fd;
    SSL_set_bio(record->ssl.get(), reader.release(), writer.release());
    return 0;
}

int32_t QOVASSL_set_psk_server_callback(QOVASSL* session, QOVASSLServerPSKCallback callback, void* args) {
    session->server_callback = callback;
    session->callback_args = args;
    SSL_set_psk_server_callback(sslOf(session), openssl_psk_server_callback);
    return 0;
}

int32_t QOVASSL_set_psk_client_callback(QOVASSL* session, QOVASSLClientPSKCallback callback, void* args) {
    session->client_callback = callback;
    session->callback_args = args;
    SSL_set_psk_client_callback(sslOf(session), openssl_psk_client_callback);
    return 0;
}

terror_t QOVASSL_accept(QOVASSL* session) {
    const Step step = takeStep(SSL_accept, session);
    if (step.succeeded()) return 0;
    if (step.wantsSocket()) return -TERROR_EAGAIN;
    LOG_E("SSL_accept error:%d!!", step.error);
    return -TERROR_EPROTO;
}

terror_t QOVASSL_connect(QOVASSL* session) {
    const Step step = takeStep(SSL_connect, session);
    if (step.succeeded()) return 0;
    if (step.wantsSocket()) return -TERROR_EAGAIN;
    LOG_E("SSL_connect error:%d!!", step.error);
    return -TERROR_EPROTO;
}

int32_t QOVASSL_read(QOVASSL* session, void* buffer, int32_t size) {
    const Step step = takeStep(SSL_read, session, buffer, size);
    if (step.succeeded()) return step.result;
    LOG_V("SSL_read error:%d!!", step.error);
    if (step.wantsSocket()) return -TERROR_EAGAIN;
    LOG_E("SSL_read error:%d!!", step.error);
    return -TERROR_EPROTO;
}

int32_t QOVASSL_write(QOVASSL* session, const void* data, int32_t size) {
    if (size < 0) return -TERROR_EPROTO;
    pelx::Bytes rest = pelx::bytesAt(data, size);
    while (!rest.empty()) {
        int32_t taken = pelx::tlsWriteSome(session, rest);
        if (taken == -TERROR_EAGAIN) taken = awaitSocket(session);
        if (taken < 0) return taken;
        rest = rest.subspan(taken);
    }
    return size;
}

int32_t pelx::tlsWriteSome(QOVASSL* session, Bytes data) {
    const auto size = static_cast<int32_t>(std::min<size_t>(data.size(), INT32_MAX));
    int32_t taken = 0;
    // OpenSSL returns after every record, however much room the socket has.
    while (taken < size) {
        const Step step = takeStep(SSL_write, session, data.data() + taken, size - taken);
        if (step.wantsSocket()) return taken > 0 ? taken : -TERROR_EAGAIN;
        if (!step.succeeded()) {
            LOG_E("SSL_write error:%d!!", step.error);
            return -TERROR_EPROTO;
        }
        taken += step.result;
    }
    return taken;
}

bool pelx::tlsHasPending(const QOVASSL* session) {
    return SSL_pending(sslOf(session)) > 0;
}
