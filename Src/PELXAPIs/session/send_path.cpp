#include "session/send_path.h"

#include "core/core_log.h"
#include "handshake/try_port_task.h"
#include "session/session_send.h"
#include "session/session_table.h"
#include "transport/sockets.h"

using namespace pelx;

namespace {

struct PathFields {
    ConnectionRef SESSION_INFO::*connection;
    pelx_ip_addr SESSION_INFO::*peer;
};

/// Indexed by SendPath.
constexpr PathFields kPaths[] = {
    {&SESSION_INFO::pLANConn, &SESSION_INFO::remoteLAN},
    {&SESSION_INFO::pP2PConn, &SESSION_INFO::remoteP2P},
    {&SESSION_INFO::pUDPRlyConn, &SESSION_INFO::remoteUDPRelay},
    {&SESSION_INFO::pRelayTcpConn, &SESSION_INFO::remoteTCPRelay},
};

/// Each direct path on an extra socket of port prediction holds that socket, and the last to let go of it
/// destroys it.
void letGoOfTryPortSocket(ConnectionRef& field) {
    int32_t destroyLater = 0;
    if (field != nullptr) PELX_TryPortReleaseConnection(gTryPortInterface, field, &destroyLater);
    if (destroyLater != 0) retireConnection(field);
}

void recordPath(SendPath path, SESSION_INFO& session, TConnection* connection, const pelx_ip_addr& peer) {
    ConnectionRef& field = session.*kPaths[path].connection;
    if (isDirect(path) && field.get() != connection) {
        if (connection != nullptr) PELX_TryPortRefConnection(gTryPortInterface, connection);
        letGoOfTryPortSocket(field);
    }
    field = connection;
    session.*kPaths[path].peer = peer;
}

void sendOn(SendPath path, SESSION_INFO& session, TConnection* connection, const pelx_ip_addr& peer) {
    session.nConnectedMode = path;
    session.pConnectedConn = connection;
    session.remote = peer;
}

void loseSendPath(SESSION_INFO& session) {
    session.nConnectedMode = kPathNone;
    session.pConnectedConn = nullptr;
}

}  // namespace

void _SetSendPath(SendPath path, SESSION_INFO& session, TConnection* connection, const pelx_ip_addr& peer) {
    recordPath(path, session, connection, peer);
    if (session.nConnectedMode == kPathNone || path < session.nConnectedMode) {
        LOG_I("[_SetSendPath] connection mode change from Mode(%d) to Mode(%d)", session.nConnectedMode,
              path);
        sendOn(path, session, connection, peer);
    }
    if (session.bFlag == kSlotConnecting) {
        session.bFlag = kSlotConnected;
        LOG_I("SID[%d] connected", session.nSIDMapped);
        gProgress.notify();
    }
}

void _UpdateSendPathAddres(SendPath path, SESSION_INFO& session, TConnection* connection,
                           const pelx_ip_addr& peer) {
    session.*kPaths[path].peer = peer;
    if (path == session.nConnectedMode) {
        session.remote = peer;
    } else if (path < session.nConnectedMode) {
        // The old connection may be a relay's TCP stream, which must not get a direct path's packets.
        recordPath(path, session, connection, peer);
        sendOn(path, session, connection, peer);
    }
}

SendPath _GetSendPath(const SESSION_INFO& session, ConnectionRef& connection, pelx_ip_addr& peer) {
    if (session.pConnectedConn == nullptr) return kPathNone;
    connection = session.pConnectedConn;
    peer = session.remote;
    return session.nConnectedMode;
}

void _ResponseTimeTest(SESSION_INFO& session) {
    if (session.ResponseTimeAck == kResponseTiming) return;
    session.ResponseTimeAck = kResponseTiming;
    session.ResponseTime = qova_platform_GetTickCount();
}

void _ResponseTimeAck(SESSION_INFO& session) {
    // Otherwise ResponseTime holds no start, and every alive message would turn it into nonsense.
    if (session.ResponseTimeAck != kResponseTiming) return;
    session.ResponseTimeAck = kResponseTimed;
    session.ResponseTime = qova_platform_GetTickCount() - session.ResponseTime;
}

void pelx::dropAllSendPaths() {
    for (SESSION_INFO& session : sessions()) {
        for (const PathFields& path : kPaths) session.*path.connection = nullptr;
        loseSendPath(session);
    }
}

void pelx::releaseDirectPaths(SESSION_INFO& session) {
    letGoOfTryPortSocket(session.pLANConn);
    letGoOfTryPortSocket(session.pP2PConn);
}

void pelx::forgetConnection(const TConnection* connection) {
    for (SESSION_INFO& session : sessions()) {
        for (const PathFields& path : kPaths) {
            if ((session.*path.connection).get() == connection) session.*path.connection = nullptr;
        }
        if (session.pConnectedConn.get() == connection) loseSendPath(session);
    }
}
