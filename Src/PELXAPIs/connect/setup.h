// Gives a connect what it needs before its first round: the shared socket, its random ID, the masters and
// the LAN search. It runs on the connect's thread.
#pragma once

#include "session/session_record.h"

PELX_BEGIN_EXPORTS

/// When RefreshNatStatus last looked. Guarded by gSessionLock.
extern timeval gtvLastConnectTime;

/// A phone changes networks between connects, so after a pause the NAT is learnt afresh, unless another
/// connect relies on what is known. The caller holds gSessionLock.
void RefreshNatStatus();

PELX_END_EXPORTS

namespace pelx {

struct ConnectRequest {
    const char* uid;
    uint16_t port;
    const PELXConnectInput* input;  ///< May be null.
};

/// 0 or PELX_ER_SOCKET_FAILED. The caller holds gConnectLock and the ControlLock.
int32_t setUpConnect(SESSION_INFO& session, const ConnectRequest& request);

void resetConnects();

}  // namespace pelx
