// The records that a start hands to its connection's Listen and Connect, and the result codes of the
// starts that the public header does not name yet. The application's thread, inside a start.
#pragma once

#include <cstdint>

#include "connection/av_conn.h"
#include "pelx/core/types.h"

namespace pelx::av {

// Start results beside those of the public header.
inline constexpr int32_t kErrCreateThread = -20004;         ///< The read thread could not start.
inline constexpr int32_t kErrLoginFieldTooLong = -20024;    ///< An account or secret wider than its field.
inline constexpr int32_t kErrRemoteNoDtls = -20039;         ///< DTLS asked for, the peer speaks plain.
inline constexpr int32_t kErrDtlsWrongKey = -20040;         ///< The peer's key differs.
inline constexpr int32_t kErrDtlsUnknownIdentity = -20041;  ///< The peer refused the identity.
inline constexpr int32_t kErrLocalNoDtls = -20049;          ///< The server speaks DTLS, this client plain.

/// The time limit of a server start without one, in seconds.
inline constexpr uint32_t kNoTimeLimitSec = 0x7FFFFFFF;
/// Starts wait for the other side in steps of this length, releasing the connection lock meanwhile.
inline constexpr uint32_t kStartStepMs = 50;

/// The size of the account record that a server start hands back.
inline constexpr uint32_t kAccountOutSize = 256;

/// The modes that an application may ask of a start; the legacy mode is the old server starts' own.
inline constexpr bool isApplicationSecurityMode(AvSecurityMode mode) {
    return mode == AV_SECURITY_SIMPLE || mode == AV_SECURITY_DTLS || mode == AV_SECURITY_AUTO;
}

}  // namespace pelx::av

struct AVListenInConfig {
    uint32_t cb;
    uint32_t timeout_sec;
    uint32_t serv_type;
    int32_t enable_resend;
    uint32_t enable_two_way_stream;
    IVemroAvAuthCallback av_auth_callback;
    IVemroAvPasswordAuthCallback av_password_auth_callback;
    IVemroAvTokenAuthCallback av_token_auth_callback;
    pelx::av::AvRequestCallbacks requests;
    int32_t disable_fec;
};

struct AVListenOutConfig {
    uint32_t cb;
    int32_t enable_resend;
    uint32_t enable_two_way_stream;
    AvAuthType auth_type;
    char account_or_identity[pelx::av::kAccountOutSize];
};

struct AVConnectInConfig {
    uint32_t cb;
    uint32_t timeout_sec;
    const char* csz_view_account;
    const char* csz_view_password;
    int32_t enable_resend;
    uint32_t enable_two_way_stream;
    AvAuthType auth_type;
    int32_t enable_sync_recv_data;
};

struct AVConnectOutConfig {
    uint32_t cb;
    uint32_t serv_type;
    int32_t enable_resend;
    uint32_t enable_two_way_stream;
    int32_t enable_sync_recv_data;
    uint32_t security_mode;
};

namespace pelx::av {

/// The AV code of a failed handshake, on either side; a server retries after the codes that a client can put
/// right.
int32_t avHandshakeCode(int32_t code);

/// How often a start repeats itself on the session's path: its send interval in ms.
uint32_t pathIntervalMs(int32_t SID);

/// True once the role's start has been told to give up: an exit, a stop, or the session's close.
bool startAbandoned(const AVConn* conn, bool server);

}  // namespace pelx::av
