// The byte channel under an AV connection: plain session datagrams, or the same through DTLS with a
// pre-shared key. The starting thread handshakes, the read thread reads, every sending thread writes.
#pragma once

#include <cstddef>
#include <cstdint>

#include "pelx/av.h"
#include "pelx/export.h"
#include "pelx/schl.h"
#include "sync.h"

struct IVemroChannel;

/// What GetRole answers.
inline constexpr int32_t kRoleClient = 0;
inline constexpr int32_t kRoleServer = 1;

/// The operations of a channel, in slot order; each takes the channel first.
struct IVemroChannelOps {
    int32_t (*Read)(IVemroChannel* channel, char* buffer, int32_t size);
    int32_t (*Write)(IVemroChannel* channel, const char* data, int32_t size);
    int32_t (*Connect)(IVemroChannel* channel);
    int32_t (*Disconnect)(IVemroChannel* channel);
    int32_t (*GetSID)(IVemroChannel* channel);
    uint8_t (*GetChID)(IVemroChannel* channel);
    int32_t (*GetRole)(IVemroChannel* channel);
    int32_t (*Remove)(IVemroChannel* channel);
    const char* (*GetAccount)(IVemroChannel* channel);
    const char* (*GetPassword)(IVemroChannel* channel);
    int32_t (*SetConnectTimeout)(IVemroChannel* channel, uint32_t seconds);
};

/// A channel begins with its operations, so that a pointer to one is a pointer to its table.
struct IVemroChannel {
    IVemroChannelOps ops;
};

struct _VemroPELX {
    IVemroChannel base;
    int32_t nSID;
    int32_t nChannelID;
    int32_t bServer;  ///< 1 server, 0 client
};
using PELXChannel = _VemroPELX;

inline constexpr size_t kDtlsIdentitySize = 120;
inline constexpr size_t kDtlsKeySize = 32;

struct _VemroDTLS {
    _VemroPELX parent;
    PELX_sCHL_CTX* CTX;
    PELX_sCHL* ssl;  ///< Of the current handshake; null before the first Connect.
    char pskAccount[kDtlsIdentitySize];
    char pskPassword[kDtlsKeySize + 1];
    uint32_t timeout_sec;
    const char* cipherSuites;  ///< The caller's text, not copied.

    // A handshake may be retried on the starting thread while the read thread reads, senders write and a
    // stop shuts the channel: the DTLS object is replaced only once nobody uses it.
    pelx::Mutex sslLock;
    pelx::Event sslIdle;  ///< A use of `ssl` ended.
    uint32_t sslUsers;    ///< Calls inside `ssl`, under sslLock.
    bool shutDown;        ///< Disconnect ran: no handshake starts any more.
};
using DTLSChannel = _VemroDTLS;

PELX_BEGIN_EXPORTS

int32_t PELXChannelNew(int32_t role, int32_t SID, uint8_t channel, IVemroChannel** out);
int32_t PELXChannel_construct(PELXChannel* channel, int32_t SID, uint8_t channelNumber, int32_t role);
void PELXChannelRelease(IVemroChannel* channel);

int32_t ServerDTLSChannelNew(int32_t SID, uint8_t channel, const char* cipherSuites,
                             PELX_sCHL_psk_server_callback callback, void* argument, IVemroChannel** out);
int32_t ClientDTLSChannelNew(int32_t SID, uint8_t channel, const char* identity, const char* key,
                             const char* cipherSuites, IVemroChannel** out);
void DTLSChannelRelease(IVemroChannel* channel);
int32_t Server_DTLSChannel_construct(DTLSChannel* channel, int32_t SID, uint8_t channelNumber,
                                     const char* cipherSuites, PELX_sCHL_psk_server_callback callback,
                                     void* argument);
int32_t Client_DTLSChannel_construct(DTLSChannel* channel, int32_t SID, uint8_t channelNumber,
                                     const char* identity, const char* key, const char* cipherSuites);

/// "AUTHPWD_" or "AUTHTKN_" and the account, cut to fit `size` (at most 120) with its terminator.
int32_t AVPrepareIdentity(const char* account, int32_t SID, AvAuthType authType, char* out, size_t size);
/// The key: the key form (pelx::av::digestKey) of the secret's SHA-256 digest, in 33 zeroed bytes.
int32_t AVPreparePsk(const char* secret, int32_t SID, AvAuthType authType, char* out);

/// Its argument is the AVConn that the server channel was made for.
uint32_t ServerPSKAuthCallBackFn(PELX_sCHL* ssl, const char* identity, uint8_t* key, uint32_t capacity,
                                 void* argument);

int32_t ReplaceDTLSChannelWithPELXChannel(IVemroChannel** channel);

/// A plain datagram of the DTLS kind, which the server's listen writes to a DTLS client.
int32_t PELX_write_DTLS(IVemroChannel* channel, const char* data, int32_t size);

PELX_END_EXPORTS

namespace pelx::av {

/// The form in which a secret's SHA-256 digest serves as the DTLS key and fills a token login's password
/// field, always all 32 bytes of it. Peers take the digest as a terminated text, so every byte after its
/// first zero byte is zero, and both sides stay with that. A digest that begins with a zero byte would
/// leave nothing of it, the same key for every such secret that an empty password gives: that one is
/// taken whole.
void digestKey(const uint8_t (&digest)[kDtlsKeySize], uint8_t (&key)[kDtlsKeySize]);

}  // namespace pelx::av
