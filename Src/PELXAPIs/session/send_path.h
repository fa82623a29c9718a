// Which connection and address a session sends on. The caller holds gSessionLock.
#pragma once

#include "session/session_record.h"

PELX_BEGIN_EXPORTS

/// Records a path, and sends on it unless the session has one as good. The first path makes it connected.
void _SetSendPath(pelx::SendPath path, SESSION_INFO& session, TConnection* connection,
                  const pelx_ip_addr& peer);

/// Follows a peer whose packets come from a new address, or by a better path.
void _UpdateSendPathAddres(pelx::SendPath path, SESSION_INFO& session, TConnection* connection,
                           const pelx_ip_addr& peer);

/// kPathNone, with nothing written, when the session cannot send.
pelx::SendPath _GetSendPath(const SESSION_INFO& session, pelx::ConnectionRef& connection, pelx_ip_addr& peer);

/// Start and end the measurement of the handshake's round trip.
void _ResponseTimeTest(SESSION_INFO& session);
void _ResponseTimeAck(SESSION_INFO& session);

PELX_END_EXPORTS

namespace pelx {

/// When the shared socket is replaced, every session loses every path.
void dropAllSendPaths();

/// Lets go of the extra sockets of port prediction that the session's direct paths hold.
void releaseDirectPaths(SESSION_INFO& session);

/// Every session forgets a connection that has ended, and loses its send path if that ran on it.
void forgetConnection(const TConnection* connection);

}  // namespace pelx
