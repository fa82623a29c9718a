#include "events.h"

#include "accept.h"
#include "callbacks.h"
#include "handler.h"
#include "send.h"
#include "setup.h"
#include "tls_option.h"

namespace pelx {
namespace {

constexpr LogSource kLog = kManagerLog;

/// After so many datagrams or reads of one socket, the others and the actions have their turn.
constexpr int32_t kReadsPerTurn = 64;

void stopReading(connectionPriv_t& connection) {
    connection.conn_mgr->sockets.ignore(connection.dataSocket(), QOVA_FD_EVENT_READ);
}

void reportLostSocket(connectionPriv_t& connection, Descriptor& socket) {
    forgetSocket(connection, socket);
    LinuxTConnection_handleError(connection.handle(), CONN_ERR_UDP_BADF);
}

void drainDatagrams(connectionPriv_t& connection) {
    for (int32_t total = 0; total < kReadsPerTurn && !connection.doomed; total += DatagramBatch::kCapacity) {
        const int32_t count = connection.conn_mgr->datagrams.receiveAndDeliver(connection);
        if (meansLostSocket(count)) reportLostSocket(connection, connection.socket);
        if (count < DatagramBatch::kCapacity) return;
    }
}

void drainStream(connectionPriv_t& connection) {
    for (int32_t reads = 0; reads < kReadsPerTurn || holdsDecryptedBytes(connection); ++reads) {
        char fromAddr[INET_ADDRSTRLEN];
        uint16_t fromPort = 0;
        const int32_t held =
            LinuxTConnection_receiveMsg(connection.handle(), fromAddr, sizeof(fromAddr), &fromPort);
        if (held == -TERROR_EAGAIN) return;
        // TLS does not pass on why a read failed.
        const bool isLost = meansLostSocket(held) || (held < 0 && !isValidFD(connection.dataSocket()));
        if (isLost) {
            const bool isClient = connection.mode == CONN_MODE_CLIENT;
            return reportLostSocket(connection, isClient ? connection.socket : connection.acceptTcpSkt);
        }
        if (held <= 0) {
            LOG_D("[%d] Connection is dropped. Removing from watching list.", connection.dataSocket());
            stopReading(connection);
            return LinuxTConnection_handleError(connection.handle(), CONN_ERR_REMOTE_CLOSED);
        }
        LinuxTConnection_handleMsg(connection.handle(), fromAddr, fromPort);
        if (connection.doomed) return;
    }
}

void continueHandshake(connectionPriv_t& connection) {
    const terror_t result = stepTlsHandshake(connection);
    if (result == 0) return;
    stopReading(connection);
    if (connection.mode == CONN_MODE_CLIENT) {
        LOG_E("[%d] SSL_connect error:%d!!", connection.dataSocket(), result);
        LinuxTConnection_SetupFails(connection.handle(), result);
    } else {
        LOG_E("[%d] QOVASSL_accept error:%d!!", connection.dataSocket(), result);
        LinuxTConnection_handleError(connection.handle(), result);
    }
}

void serveReadable(connectionPriv_t& connection) {
    const connStatus_t status = connection.status;
    if (connection.isUdp()) {
        drainDatagrams(connection);
    } else if (status == CONN_STATUS_CONNECTED) {
        drainStream(connection);
    } else if (connection.qovassl &&
               (status == CONN_STATUS_CONNECTING || status == CONN_STATUS_WAIT_FOR_CONN)) {
        continueHandshake(connection);
    } else {
        LOG_W("fd %d status wrong[%d]", connection.dataSocket(), status);
    }
}

void completeConnect(connectionPriv_t& client) {
    WatchedSockets& sockets = client.conn_mgr->sockets;
    const int socket = client.socket.get();
    sockets.ignore(socket, QOVA_FD_EVENT_WRITE);
    if (const terror_t result = LinuxTConnection_connectedReadyToSend(client.handle()); result != 0) {
        LOG_E("[%d] connectedReadyToSend fail:%d!!", socket, result);
        return LinuxTConnection_SetupFails(client.handle(), result);
    }
    LOG_D("[%d] Add to fds", socket);
    sockets.watch(socket, QOVA_FD_EVENT_READ);
}

void acceptPeer(connectionPriv_t& server) {
    TConnection* accepted = nullptr;
    const int32_t socket = LinuxTConnection_acceptTCPconnection(server.handle(), &accepted);
    if (socket == -TERROR_EAGAIN) return;
    if (meansLostSocket(socket)) return reportLostSocket(server, server.socket);
    if (socket < 0) return restListener(server);

    connManagerPriv_t& manager = *server.conn_mgr;
    if (accepted != nullptr) {
        queueAction(manager, recordOf(accepted).addition);
    } else {
        manager.sockets.ignore(server.socket.get(), QOVA_FD_EVENT_READ);
    }
    LOG_D("TCP SERVER mode, adding new accepted socket = %d to fds", socket);
    manager.sockets.watch(socket, QOVA_FD_EVENT_READ);
}

void serve(connectionPriv_t& connection, const WatchedSockets& sockets) {
    if (connection.isTcpServer() && sockets.isReady(connection.socket.get(), QOVA_FD_EVENT_READ)) {
        return acceptPeer(connection);
    }
    if (sockets.isReady(connection.dataSocket(), QOVA_FD_EVENT_WRITE)) {
        if (connection.status == CONN_STATUS_CONNECTING) return completeConnect(connection);
        sendUnsent(connection);
    }
    if (sockets.isReady(connection.dataSocket(), QOVA_FD_EVENT_READ)) serveReadable(connection);
}

}  // namespace

void serveReadyConnections(connManagerPriv_t& manager) {
    for (auto* connection = manager.connList.front(); connection != nullptr; connection = connection->next) {
        if (!connection->doomed) serve(*connection, manager.sockets);
    }
}

}  // namespace pelx
