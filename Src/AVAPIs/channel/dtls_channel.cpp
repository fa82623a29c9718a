// The DTLS channel: the plain one with every read, write and the handshake through the secure channel.
// The starting thread handshakes (and may try again), the read thread reads, senders write and a stop
// shuts it down from yet another thread; a DTLS object is freed only once none of them is inside it.
#include <openssl/crypto.h>

#include <cstring>
#include <utility>

#include "allocation.h"
#include "channel/channel.h"
#include "pelx/core/session.h"
#include "qova_log.h"

namespace {

constexpr pelx::LogSource kLog{MODULE_AV, "AV"};

constexpr int32_t kSchlUnavailable = -50005;

DTLSChannel* dtlsOf(IVemroChannel* channel) {
    return reinterpret_cast<DTLSChannel*>(channel);
}

/// One call inside the current DTLS object, which is not freed until the call ends.
class [[nodiscard]] SslUse {
public:
    explicit SslUse(DTLSChannel* channel) : channel_(channel) {
        const pelx::Lock lock(channel_->sslLock);
        ssl_ = channel_->ssl;
        if (ssl_ != nullptr) ++channel_->sslUsers;
    }
    /// Takes over a use that the caller counted under sslLock, as it published the object.
    SslUse(DTLSChannel* channel, PELX_sCHL* counted) : channel_(channel), ssl_(counted) {}
    SslUse(const SslUse&) = delete;
    SslUse& operator=(const SslUse&) = delete;
    ~SslUse() {
        if (ssl_ == nullptr) return;
        {
            const pelx::Lock lock(channel_->sslLock);
            --channel_->sslUsers;
        }
        channel_->sslIdle.notify();
    }

    PELX_sCHL* get() const { return ssl_; }

private:
    DTLSChannel* channel_;
    PELX_sCHL* ssl_;
};

/// Takes the DTLS object out of use and frees it once every call inside it has returned. A shutdown
/// first makes a read or handshake that waits on it return.
void retireSsl(DTLSChannel* channel) {
    PELX_sCHL* old = nullptr;
    {
        const pelx::Lock lock(channel->sslLock);
        old = std::exchange(channel->ssl, nullptr);
    }
    if (old == nullptr) return;
    PELX_sCHL_shutdown(old);
    channel->sslIdle.waitUntil(pelx::Deadline::never(), [channel] {
        const pelx::Lock lock(channel->sslLock);
        return channel->sslUsers == 0;
    });
    PELX_sCHL_free(old);
}

int32_t sCHL_read(IVemroChannel* channel, char* buffer, int32_t size) {
    const SslUse use(dtlsOf(channel));
    return PELX_sCHL_read(use.get(), buffer, size);
}

int32_t sCHL_write(IVemroChannel* channel, const char* data, int32_t size) {
    const SslUse use(dtlsOf(channel));
    return PELX_sCHL_write(use.get(), data, size);
}

int32_t sCHL_connect(IVemroChannel* channel) {
    DTLSChannel* self = dtlsOf(channel);
    PELX_Session_Channel_ON(channel->ops.GetSID(channel), channel->ops.GetChID(channel));
    retireSsl(self);

    PELX_sCHL* made = nullptr;
    {
        const pelx::Lock lock(self->sslLock);
        if (self->shutDown) return PELX_ER_TIMEOUT;  // as a handshake that a shutdown ended
        made = PELX_sCHL_new(self->CTX, channel->ops.GetSID(channel), channel->ops.GetChID(channel));
        if (made == nullptr) {
            LOG_E("PELX_sCHL_new SID[%d] CH[%d] failed", channel->ops.GetSID(channel),
                  channel->ops.GetChID(channel));
            PELX_sCHL_CTX_free(std::exchange(self->CTX, nullptr));
            return AV_ER_DTLS_OBJECT_FAILED;
        }
        self->ssl = made;
        ++self->sslUsers;  // the handshake's own use
    }
    const SslUse use(self, made);
    PELX_sCHL_set_dtls_connect_timeout(made, self->timeout_sec);
    return self->parent.bServer == kRoleServer ? PELX_sCHL_accept(made) : PELX_sCHL_connect(made);
}

int32_t sCHL_disconnect(IVemroChannel* channel) {
    DTLSChannel* self = dtlsOf(channel);
    {
        const pelx::Lock lock(self->sslLock);
        self->shutDown = true;
    }
    const SslUse use(self);
    if (use.get() == nullptr) return -1;
    return PELX_sCHL_shutdown(use.get());
}

int32_t sCHL_remove(IVemroChannel* channel) {
    DTLSChannel* self = dtlsOf(channel);
    const pelx::Lock lock(self->sslLock);
    if (self->parent.bServer == kRoleServer) {
        PELX_sCHL_CTX_remove_psk_server_callback(self->CTX);
    } else {
        PELX_sCHL_CTX_remove_psk_client_callback(self->CTX);
    }
    return 0;
}

int32_t sCHL_set_dtls_connect_timeout(IVemroChannel* channel, uint32_t seconds) {
    dtlsOf(channel)->timeout_sec = seconds;
    return 0;
}

const char* sCHL_get_identity(IVemroChannel* channel) {
    return dtlsOf(channel)->pskAccount;
}

const char* sCHL_get_psk(IVemroChannel* channel) {
    return dtlsOf(channel)->pskPassword;
}

/// Presents the identity and key that the channel was made with.
uint32_t sCHL_client_auth(PELX_sCHL* /*ssl*/, const char* /*hint*/, char* identity, uint32_t identityRoom,
                          uint8_t* key, uint32_t keyRoom, void* argument) {
    LOG_D("ClientPSKAuthCallBackFn [%p] ", argument);
    const auto* self = static_cast<const DTLSChannel*>(argument);
    if (identityRoom < kDtlsIdentitySize || keyRoom < kDtlsKeySize + 1) return 0;
    std::memcpy(identity, self->pskAccount, kDtlsIdentitySize);
    std::memcpy(key, self->pskPassword, kDtlsKeySize);
    key[kDtlsKeySize] = 0;
    return kDtlsKeySize;
}

/// The parts that both roles share: the plain channel under it, the overridden slots, the context.
int32_t constructDtls(DTLSChannel* channel, int32_t SID, uint8_t channelNumber, int32_t role,
                      const char* cipherSuites) {
    PELXChannel_construct(&channel->parent, SID, channelNumber, role);
    IVemroChannelOps& ops = channel->parent.base.ops;
    ops.Read = sCHL_read;
    ops.Write = sCHL_write;
    ops.Connect = sCHL_connect;
    ops.Disconnect = sCHL_disconnect;
    ops.Remove = sCHL_remove;
    ops.SetConnectTimeout = sCHL_set_dtls_connect_timeout;
    channel->cipherSuites = cipherSuites;
    const int32_t made =
        PELX_sCHL_CTX_new(role == kRoleServer ? PELX_sCHL_ROLE_SERVER : PELX_sCHL_ROLE_CLIENT, &channel->CTX);
    if (made == kSchlUnavailable) return AV_ER_DTLS_UNAVAILABLE;
    if (made != 0) return AV_ER_MEM_INSUFF;
    return 0;
}

/// The cipher list, when one was given; `side` names the callback in the log.
void applyCipherSuites(DTLSChannel* channel, const char* side) {
    if (channel->cipherSuites != nullptr && channel->cipherSuites[0] != 0) {
        PELX_sCHL_CTX_set_cipher_list(channel->CTX, channel->cipherSuites);
        LOG_D("sCHL_set_%s_dtls_callback %s\n", side, channel->cipherSuites);
    } else {
        LOG_D("sCHL_set_%s_dtls_callback empty\n", side);
    }
}

int32_t finish(DTLSChannel* made, int32_t result, IVemroChannel** out) {
    if (result != 0) {
        DTLSChannelRelease(&made->parent.base);
        return result;
    }
    *out = &made->parent.base;
    return 0;
}

}  // namespace

int32_t Server_DTLSChannel_construct(DTLSChannel* channel, int32_t SID, uint8_t channelNumber,
                                     const char* cipherSuites, PELX_sCHL_psk_server_callback callback,
                                     void* argument) {
    const int32_t made = constructDtls(channel, SID, channelNumber, kRoleServer, cipherSuites);
    if (made != 0) return made;
    PELX_sCHL_CTX_set_psk_server_callback(channel->CTX, callback, argument);
    applyCipherSuites(channel, "server");
    return 0;
}

int32_t Client_DTLSChannel_construct(DTLSChannel* channel, int32_t SID, uint8_t channelNumber,
                                     const char* identity, const char* key, const char* cipherSuites) {
    const int32_t made = constructDtls(channel, SID, channelNumber, 0, cipherSuites);
    if (made != 0) return made;
    IVemroChannelOps& ops = channel->parent.base.ops;
    ops.GetAccount = sCHL_get_identity;
    ops.GetPassword = sCHL_get_psk;
    if (identity != nullptr) std::strncpy(channel->pskAccount, identity, kDtlsIdentitySize - 1);
    if (key != nullptr) std::memcpy(channel->pskPassword, key, kDtlsKeySize);
    PELX_sCHL_CTX_set_psk_client_callback(channel->CTX, sCHL_client_auth, channel);
    applyCipherSuites(channel, "client");
    return 0;
}

int32_t ServerDTLSChannelNew(int32_t SID, uint8_t channel, const char* cipherSuites,
                             PELX_sCHL_psk_server_callback callback, void* argument, IVemroChannel** out) {
    auto* made = pelx::create<DTLSChannel>();
    if (made == nullptr) return AV_ER_MEM_INSUFF;
    return finish(made, Server_DTLSChannel_construct(made, SID, channel, cipherSuites, callback, argument),
                  out);
}

int32_t ClientDTLSChannelNew(int32_t SID, uint8_t channel, const char* identity, const char* key,
                             const char* cipherSuites, IVemroChannel** out) {
    auto* made = pelx::create<DTLSChannel>();
    if (made == nullptr) return AV_ER_MEM_INSUFF;
    return finish(made, Client_DTLSChannel_construct(made, SID, channel, identity, key, cipherSuites), out);
}

void DTLSChannelRelease(IVemroChannel* channel) {
    DTLSChannel* self = dtlsOf(channel);
    if (self == nullptr) return;
    retireSsl(self);
    PELX_sCHL_CTX_free(std::exchange(self->CTX, nullptr));
    OPENSSL_cleanse(self->pskPassword, sizeof self->pskPassword);
    pelx::destroy(self);
}

int32_t ReplaceDTLSChannelWithPELXChannel(IVemroChannel** channel) {
    if (channel == nullptr || *channel == nullptr) return -1;
    IVemroChannel* dtls = *channel;
    IVemroChannel* plain = nullptr;
    if (PELXChannelNew(dtls->ops.GetRole(dtls), dtls->ops.GetSID(dtls), dtls->ops.GetChID(dtls), &plain) != 0)
        return -1;
    DTLSChannelRelease(dtls);
    *channel = plain;
    return 0;
}
