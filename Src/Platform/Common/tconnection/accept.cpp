#include "accept.h"

#include <cerrno>

#include "address.h"
#include "callbacks.h"
#include "manager.h"
#include "tls_option.h"

using namespace pelx;

namespace {

constexpr LogSource kLog = kConnectionLog;

/// The first step of a TLS handshake waits for the peer's hello to make the socket readable, like the others.
terror_t takePeer(connectionPriv_t& server) {
    if (server.status != CONN_STATUS_WAIT_FOR_CONN || server.acceptTcpSkt) {
        LOG_W("It is not CONN_STATUS_WAIT_FOR_CONN status error.");
        return -TERROR_EINVAL;
    }
    sockaddr_in address{};
    socklen_t size = sizeof(address);
    Descriptor peer(accept4(server.socket.get(), generic(address), &size, SOCK_NONBLOCK | SOCK_CLOEXEC));
    if (!peer) return TRACED(tos_convert_error(errno));
    if (peer.get() >= QOVA_FD_SETSIZE) return TRACED(-TERROR_EMFILE);
    LOG_D("[%d] TCP accept %d", server.socket.get(), peer.get());
    if (const terror_t result = server.usesTls() ? beginTlsSession(server, peer.get()) : 0; result != 0) {
        return result;
    }

    const ExclusiveLock lock(server.socketLock);
    server.acceptTcpSkt = std::move(peer);
    server.write(server.sFromAddr, address);
    if (!server.usesTls()) server.status = CONN_STATUS_CONNECTED;
    return 0;
}

/// No other thread knows the new connection yet.
void movePeer(connectionPriv_t& server, connectionPriv_t& accepted) {
    const ExclusiveLock lock(server.socketLock);
    accepted.conn_mgr = server.conn_mgr;
    accepted.acceptTcpSkt = std::move(server.acceptTcpSkt);
    accepted.sFromAddr = server.read(server.sFromAddr);
    accepted.unsent.swap(server.unsent);
    accepted.qovassl = std::move(server.qovassl);
    if (accepted.qovassl) accepted.keyKeeper = server.handle();
    accepted.status = server.status.exchange(CONN_STATUS_WAIT_FOR_CONN);
}

/// Null when the server keeps the peer.
TConnection* handOverPeer(connectionPriv_t& server) {
    const ConnectionCallbacks callbacks = server.read(server.callbacks);
    if (callbacks.acceptCB == nullptr || server.doomed) return nullptr;

    TConnection* accepted = nullptr;
    if (TConnection_new(server.type, CONN_MODE_ACCEPT, server.options, &accepted) != 0) {
        LOG_W("create acccept connection fail");
        return nullptr;
    }
    movePeer(server, recordOf(accepted));
    LOG_D("new accept connection[%d] from [%d]", recordOf(accepted).dataSocket(), server.socket.get());
    callbacks.acceptCB(server.handle(), accepted, callbacks.acceptCBUserData);
    return accepted;
}

void watchListener(connectionPriv_t& server) {
    server.resting = false;
    server.conn_mgr->sockets.watch(server.socket.get(), QOVA_FD_EVENT_READ);
}

}  // namespace

int32_t LinuxTConnection_acceptTCPconnection(TConnection* server, TConnection** accepted) {
    connectionPriv_t& record = recordOf(server);
    if (const terror_t result = takePeer(record); result != 0) {
        // A lost socket is reported by the manager, once it has forgotten the number.
        if (result != -TERROR_EAGAIN && !meansLostSocket(result))
            LinuxTConnection_handleError(server, result);
        return result;
    }
    const int32_t socket = record.acceptTcpSkt.get();
    if (!record.usesTls()) reportSetupSuccess(record);
    if (accepted != nullptr) *accepted = handOverPeer(record);
    return socket;
}

void pelx::restListener(connectionPriv_t& server) {
    connManagerPriv_t& manager = *server.conn_mgr;
    manager.sockets.ignore(server.socket.get(), QOVA_FD_EVENT_READ);
    server.resting = true;
    if (manager.restEnd.isNever()) manager.restEnd = Deadline::afterMs(kListenerRestMs);
}

void pelx::resumeListeners(connManagerPriv_t& manager) {
    if (!manager.restEnd.passed()) return;
    manager.restEnd = Deadline::never();
    for (auto* connection = manager.connList.front(); connection != nullptr; connection = connection->next) {
        if (connection->resting) watchListener(*connection);
    }
}

void pelx::listenAgain(connectionPriv_t& server) {
    if (server.doomed || server.status == CONN_STATUS_INIT) return;
    if (server.acceptTcpSkt)
        LOG_D("destroy connection %d, add back %d", server.acceptTcpSkt.get(), server.socket.get());
    closePeer(server, CONN_STATUS_WAIT_FOR_CONN);
    watchListener(server);
}
