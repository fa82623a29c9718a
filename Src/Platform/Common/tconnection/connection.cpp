#include "connection.h"

#include "allocation.h"
#include "manager.h"
#include "send.h"
#include "socket_options.h"
#include "tls_option.h"

using namespace pelx;

const connection_s TConnectionMethods = {
    {TObject_incRef, TObject_decRef},
    LinuxTConnection_setup,
    LinuxTConnection_registerAcceptCb,
    LinuxTConnection_sendMessage,
    LinuxTConnection_sendMessageTo,
    LinuxTConnection_registerRecvMsgCb,
    LinuxTConnection_registerErrHandlingCB,
    LinuxTConnection_getStatus,
    LinuxTConnection_getLocal,
    LinuxTConnection_changeDistance,
    LinuxTConnection_setAttribute,
    LinuxTConnection_getAttribute,
    LinuxTConnection_keepRecvMessage,
    LinuxTConnection_cleanAllCallbacks,
};

namespace {

constexpr LogSource kLog = kConnectionLog;

terror_t checkKind(connType_t type, connMode_t mode) {
    if (mode == CONN_MODE_ACCEPT && type != CONN_TYPE_TCP) {
        LOG_E("accept mode is TCP only");
        return -TERROR_EINVAL;
    }
    if (type != CONN_TYPE_TCP && type != CONN_TYPE_UDP) {
        LOG_E("The connection type (%d) is not supported...", type);
        return -TERROR_ESOCKTNOSUPPORT;
    }
    return 0;
}

terror_t equip(connectionPriv_t& connection) {
    if (connection.mode == CONN_MODE_ACCEPT) return 0;
    const terror_t result = makeTlsContext(connection);
    return result != 0 ? result : openSocket(connection);
}

/// The number leaves the sets while it is still ours: a moment later it may be a new connection's.
void closeSocket(connectionPriv_t& connection, Descriptor& socket, const char* name) {
    if (!socket) return;
    LOG_D("Remove %s [%d]", name, socket.get());
    connection.conn_mgr->sockets.remove(socket.get());
    socket.reset();
}

}  // namespace

connectionPriv_s::connectionPriv_s(connType_t ofType, connMode_t inMode, connOptions_t withOptions)
    : type(ofType), mode(inMode), options(withOptions) {
    tobject.destructor = [](void* self) { TConnection_destroy(self); };
    qova_platform_rwlock_init(&socketLock);
}

connectionPriv_s::~connectionPriv_s() {
    qova_platform_rwlock_destroy(&socketLock);
}

terror_t TConnection_new(connType_t type, connMode_t mode, connOptions_t options, TConnection** connection) {
    if (connection == nullptr) return TRACED(-TERROR_EINVAL);
    if (const terror_t result = checkKind(type, mode); result != 0) return TRACED(result);

    auto record = makeOwned<connectionPriv_t>(type, mode, options);
    if (!record) {
        LOG_E("out of memory");
        return TRACED(-TERROR_ENOMEM);
    }
    if (const terror_t result = equip(*record); result != 0) return TRACED(result);

    *connection = record.release()->handle();
    TObject_incRef(*connection);
    return 0;
}

terror_t TConnection_destroy(void* connection) {
    if (connection == nullptr) return TRACED(-TERROR_EINVAL);
    auto* record = static_cast<connectionPriv_t*>(connection);
    LOG_D("destroy connection [%d]", record->socket.get());
    destroy(record);
    return 0;
}

void pelx::closePeer(connectionPriv_t& connection, connStatus_t newStatus) {
    // The lock favours those who share it, and senders that queue for the stream would never all let go.
    if (connection.status == CONN_STATUS_CONNECTED) connection.status = CONN_STATUS_DISCONNECTED;
    sendUnsent(connection);
    connection.keepRecvMsg = false;
    connection.recvMsgSize = 0;

    const ExclusiveLock lock(connection.socketLock);
    closeSocket(connection, connection.acceptTcpSkt, "acceptTcpSkt");
    connection.unsent.clear();
    connection.qovassl.reset();
    connection.keyKeeper = nullptr;
    connection.status = newStatus;
}

void pelx::closeConnection(connectionPriv_t& connection) {
    // From here on senders turn back before the lock, so a stream of them cannot keep it from us.
    connection.doomed = true;
    closePeer(connection, CONN_STATUS_DISCONNECTED);

    const ExclusiveLock lock(connection.socketLock);
    closeSocket(connection, connection.socket, "socket");
    connection.conn_mgr = nullptr;
}

void pelx::forgetSocket(connectionPriv_t& connection, Descriptor& socket) {
    const ExclusiveLock lock(connection.socketLock);
    connection.conn_mgr->sockets.remove(socket.release());
    connection.unsent.clear();
}
