// Setting, clearing and calling a connection's callbacks. Any thread sets them; a call works on a copy.
#pragma once

#include "connection.h"

PELX_BEGIN_EXPORTS

/// Hands the bytes held, if any, to the receive callback.
void LinuxTConnection_handleMsg(TConnection* connection, const char* fromAddr, uint16_t fromPort);

/// The code is a connErr_t or a negative terror_t. The status stays.
void LinuxTConnection_handleError(TConnection* connection, int32_t code);

/// The same for the setup failure callback; the status becomes CONN_STATUS_ERROR.
void LinuxTConnection_SetupFails(TConnection* connection, int32_t code);

PELX_END_EXPORTS

namespace pelx {

/// All but the accept callback. One that is running goes on.
void clearCallbacks(connectionPriv_t& connection);

void reportSetupSuccess(connectionPriv_t& connection);
void reportSetupFailure(connectionPriv_t& connection, int32_t code);

}  // namespace pelx
