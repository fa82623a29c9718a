// Which connect a server's answer to a precheck over UDP belongs to. The answers name only the device, and
// every connect asks over the one shared socket; but a server answers each precheck once, in turn, so the
// answers that it still owes a connect that has ended are the first it sends. Prechecks are sent on the
// connects' threads and "pelx_taskmgr", answers taken on the receive thread.
#pragma once

#include "session/session_record.h"
#include "transport/received.h"

namespace pelx {

/// After a precheck over UDP to that server.
void notePrecheckSent(const SESSION_INFO& session, const pelx_ip_addr& server);

/// Settles one answer of the server's to a precheck for the device, and tells whether it was owed to a
/// connect that has ended since. Over TCP every connect has its own connections, so never. The caller holds
/// gSessionLock.
bool isOwedToEndedConnect(const Received& answer, const char* uid);

/// At the stop of the core, which closes the socket that the answers would come to.
void forgetPrechecks();

}  // namespace pelx
