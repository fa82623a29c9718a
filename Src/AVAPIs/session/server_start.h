// A server start: the common path of the three public starts, the listen steps and the wait for the
// client's login. The application's thread.
#pragma once

#include <cstdint>

#include "pelx/av.h"
#include "session/start_config.h"

/// What the three public server starts pass to the common one.
struct AvServerStartArgs {
    int32_t SID;
    uint8_t channel;
    uint32_t timeoutSec;
    uint32_t serverType;
    AvSecurityMode mode;
    authFn legacy;
    avPasswordAuthFn password;
    avTokenAuthFn token;
    const char* cipherSuites;
    int32_t disableFec;
    int32_t acceptEmptyPassword;
    /// The application's request callbacks; the old starts have none.
    pelx::av::AvIndexRequests requests;
};

/// What it hands back: the agreed flags, and who logged in.
struct AvServerStartResult {
    int32_t resend;
    uint32_t twoWay;
    AvAuthType authType;
    char account[pelx::av::kAccountOutSize];
};

/// The AV index, or the code of the step that failed, after which the index is free again. resend and
/// twoWay go in as asked and come out as agreed.
int32_t avServStart2_inner(const AvServerStartArgs& args, int32_t resend, uint32_t twoWay,
                           AvServerStartResult& result);

int32_t avListen_inner(AVConn* conn, uint32_t seconds, uint32_t serverType, int32_t resend, uint32_t twoWay,
                       int32_t disableFec, uint32_t* outTwoWay);

/// True when the peer can be told in a DTLS datagram that this server speaks DTLS.
bool CheckRemoteVersionWhenRecvSimpleData(int32_t SID);
