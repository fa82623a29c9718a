// A client start: the common path of the three public starts, the handshake and the login rounds. The
// application's thread.
#pragma once

#include <cstdint>

#include "pelx/av.h"
#include "session/start_config.h"

/// What the three public client starts pass to the common one.
struct AvClientStartArgs {
    int32_t SID;
    uint8_t channel;
    uint32_t timeoutSec;
    const char* account;
    const char* password;
    AvSecurityMode mode;
    AvAuthType authType;
    const char* cipherSuites;
};

/// Asked for on the way in, agreed on the way out.
struct AvClientAgreement {
    uint32_t serverType;
    int32_t resend;
    uint32_t twoWay;
    int32_t syncRecv;
    AvSecurityMode mode;  ///< What the channel runs.
};

int32_t avClientStart_inner(const AvClientStartArgs& args, AvClientAgreement& agreement);

int32_t avConnect_inner(AVConn* conn, const AVConnectInConfig* in, AVConnectOutConfig* out, uint32_t seconds);

/// True when a peer of this protocol version speaks DTLS.
bool IsSupportDTLS(int32_t protocolVersion);
