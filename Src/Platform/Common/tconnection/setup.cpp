/*
 * Brings a connection from a created socket to one that the manager's thread serves. Setup stores
 * the callbacks, resolves the host, then binds or begins to connect, and finally sets the status
 * and adds the socket to the watched set. UDP is ready at once and reports success within the
 * call. A TCP client only starts connecting here; when its socket becomes writable, the last
 * function checks the result and either reports success or begins the TLS handshake. Ports are in
 * network byte order throughout, except in log texts.
 */
#include "setup.h"

#include <cerrno>

#include "address.h"
#include "callbacks.h"
#include "manager.h"
#include "socket_options.h"
#include "tls_option.h"

using namespace pelx;

namespace {

constexpr LogSource kLog = kConnectionLog;

constexpr int kBacklog = 64;

/// What setup answers, and what its failure callback is told, if anything.
struct Outcome {
    terror_t result = 0;
    // A failed result with this default value is returned to the caller without running the
    // failure callback, as for invalid arguments or a doomed connection.
    connErr_t reported = CONN_ERR_NO_ERROR;

    bool failed() const { return result != 0; }
};

Outcome systemFailure(int errorNumber) {
    return {tos_convert_error(errorNumber), convertErrorToConnErr(errorNumber)};
}

Outcome resolve(const connectionPriv_t& connection, const char* host, sockaddr_in& address) {
    const bool isServer = connection.mode == CONN_MODE_SERVER;
    // A server without a host keeps the address it was given, which setUp fills with INADDR_ANY. A
    // client without a host has nowhere to connect to and fails like an unknown name.
    if (host == nullptr ? isServer : qova_Sock_Lookup_Hostname(host, &address) == 0) return {};
    if (isServer) {
        LOG_E("ERROR, no such host.");
    } else {
        LOG_AT(LEVEL_ERROR, "ERROR, no such host.");
    }
    return {-TERROR_EHOST_NOT_FOUND, CONN_ERR_RESOLVING_NAME_FAILED};
}

Outcome beginConnect(connectionPriv_t& connection, const sockaddr_in& server) {
    const DottedText text(server);
    // The peer of a client is known in advance. Reads and log texts take the sender's address from
    // this field, so it is filled before any data can arrive.
    connection.write(connection.sFromAddr, server);
    LOG_D("TCP Client is connecting to %s:%d", text.get(), ntohs(server.sin_port));
    // One that succeeds at once leaves the socket writable, so it too ends on the manager's thread.
    if (connect(connection.socket.get(), generic(server), sizeof(server)) != 0 && errno != EINPROGRESS) {
        LOG_E("TCP connect error (%d) %s ip %s", errno, strerror(errno), text.get());
        return systemFailure(errno);
    }
    LOG_D("TCP Client now is connecting...");
    return {};
}

Outcome bindSocket(const connectionPriv_t& connection, const sockaddr_in& address) {
    if (bind(connection.socket.get(), generic(address), sizeof(address)) == 0) return {};
    LOG_E("bind error %s", strerror(errno));
    return systemFailure(errno);
}

/// For a socket that is willing to share, the system may choose a port that another process is using. So one
/// that leaves the choice to it becomes willing only afterwards, and can still be reopened on that port.
Outcome bindUdp(const connectionPriv_t& connection, const sockaddr_in& address) {
    if (address.sin_port == 0) {
        const Outcome bound = bindSocket(connection, address);
        return bound.failed() ? bound : Outcome{allowPortSharing(connection)};
    }
    const Outcome shared{allowPortSharing(connection)};
    return shared.failed() ? shared : bindSocket(connection, address);
}

Outcome bindAndListen(const connectionPriv_t& connection, const sockaddr_in& address) {
    const Outcome bound = bindSocket(connection, address);
    // One return serves two cases: a failed bind, passed on as it is, and a listen that succeeded,
    // for which bound holds 0.
    if (bound.failed() || listen(connection.socket.get(), kBacklog) == 0) return bound;
    return {tos_convert_error(errno)};
}

Outcome openServer(const connectionPriv_t& connection, const sockaddr_in& address, uint16_t& port) {
    const Outcome bound =
        connection.isUdp() ? bindUdp(connection, address) : bindAndListen(connection, address);
    if (bound.failed() || port != 0) return bound;

    // Port 0 let the system choose, so the choice is read back into port, which in setup is the
    // caller's own variable. A port given by the caller is left as it was.
    sockaddr_in chosen{};
    if (!readLocalAddress(connection.socket.get(), chosen)) {
        LOG_E("setup getsockname error %s", strerror(errno));
        return systemFailure(errno);
    }
    port = chosen.sin_port;
    LOG_D("Setup is using random generated port %d ", ntohs(port));
    return {};
}

/// The status comes first: the manager's thread may serve the socket as soon as it is in a set.
void handToManager(connectionPriv_t& connection) {
    const int socket = connection.socket.get();
    qova_fdset_events_t awaited = QOVA_FD_EVENT_READ;
    if (connection.isUdp()) {
        LOG_D("UDP Adding new skt = %d to fds", socket);
        connection.status = CONN_STATUS_CONNECTED;
        LOG_D("[%d] Setup success", socket);
    } else if (connection.isTcpServer()) {
        LOG_D("TCP Server mode. Adding new skt = %d to fds", socket);
        connection.status = CONN_STATUS_WAIT_FOR_CONN;
    } else {
        LOG_D("TCP Client mode. Adding new skt = %d to connectingFds", socket);
        connection.status = CONN_STATUS_CONNECTING;
        // The end of a non-blocking connect shows as the socket becoming writable, whether it
        // succeeded or failed. The other kinds wait for something to read or accept.
        awaited = QOVA_FD_EVENT_WRITE;
    }
    if (connection.conn_mgr == nullptr) return;
    connection.conn_mgr->sockets.watch(socket, awaited);
    if (!connection.conn_mgr->sockets.wake(Wake::kSetChanged)) LOG_W("pipe write error");
}

Outcome start(connectionPriv_t& connection, const sockaddr_in& address, uint16_t& port) {
    const SharedLock lock(connection.socketLock);
    // Checked under the lock and before anything is opened, so a connection already given up is
    // not put into the watched set.
    if (connection.doomed) return {-TERROR_EBADF};
    // A descriptor set holds only numbers below QOVA_FD_SETSIZE. A socket with a higher number
    // could not be watched, so this counts as having too many open files.
    if (connection.socket.get() >= QOVA_FD_SETSIZE) return systemFailure(EMFILE);

    Outcome outcome;
    if (connection.mode == CONN_MODE_SERVER) {
        // A UDP client takes neither branch: it needs no bind or connect, since each send names
        // its destination, and it goes straight to the manager.
        outcome = openServer(connection, address, port);
    } else if (!connection.isUdp()) {
        outcome = beginConnect(connection, address);
    }
    if (!outcome.failed()) handToManager(connection);
    return outcome;
}

Outcome setUp(connectionPriv_t& connection, const char* host, uint16_t& port) {
    LOG_D("seting up type = %d, mode = %d, options = 0x%08x, usePort = %d (0x%08x)", connection.type,
          connection.mode, connection.options, ntohs(port), port);
    const bool isClientWithPort = connection.mode == CONN_MODE_CLIENT && port != 0;
    // A client must name a port, while a server may pass 0 to have one chosen. Any other mode is
    // rejected.
    if (!isClientWithPort && connection.mode != CONN_MODE_SERVER) return {-TERROR_EINVAL};

    sockaddr_in address{AF_INET, port, {htonl(INADDR_ANY)}};
    if (const Outcome resolved = resolve(connection, host, address); resolved.failed()) return resolved;
    // Written before start, because a UDP client counts as connected from then on, and a sender
    // that gives no address reads its destination from this field.
    connection.write(connection.sHostAddr, address);
    return start(connection, address, port);
}

void setCallbacks(connectionPriv_t& connection, setupSucced_t onSuccess, void* successData,
                  setupFailed_t onFailure, void* failureData) {
    // Function and data pointers are replaced as one group. Both callers do this before start, as
    // the manager's thread may finish the connect before start has returned.
    const Lock lock(connection.fieldLock);
    connection.callbacks.succSetupCB = onSuccess;
    connection.callbacks.succSetupUData = successData;
    connection.callbacks.failedSetupCB = onFailure;
    connection.callbacks.failSetupUData = failureData;
}

terror_t pendingError(int socket) {
    int error = 0;
    socklen_t size = sizeof(error);
    // SO_ERROR holds the outcome of a connect that ended in the background, and reading it clears
    // it. If the query itself fails, its own errno stands in.
    if (getsockopt(socket, SOL_SOCKET, SO_ERROR, &error, &size) != 0) error = errno;
    return error == 0 ? 0 : tos_convert_error(error);
}

}  // namespace

connErr_t convertErrorToConnErr(int32_t errorNumber) {
    // The callback distinguishes just these three causes. Everything else, such as EMFILE or
    // EADDRINUSE, reaches it as unknown, while the returned code keeps the detail.
    switch (errorNumber) {
        case ENETUNREACH:
            return CONN_ERR_NETWORK_UNREACHABLE;
        case ETIMEDOUT:
            return CONN_ERR_TIMEOUT;
        case ECONNREFUSED:
            return CONN_ERR_REFUSED;
        default:
            return CONN_ERR_UNKNOWN;
    }
}

terror_t LinuxTConnection_setup(TConnection* connection, const char* host, uint16_t* port, uint32_t,
                                setupSucced_t successCB, void* succUData, setupFailed_t failedCB,
                                void* failUData) {
    LOG_D("%s is called", __func__);
    if (connection == nullptr || port == nullptr) return TRACED(-TERROR_EINVAL);
    // A callback may destroy the connection, and the manager's thread would not wait for this one.
    const ConnectionRef held(connection);
    connectionPriv_t& record = recordOf(connection);
    setCallbacks(record, successCB, succUData, failedCB, failUData);

    // For a TCP client, 0 means only that connecting has begun; the outcome comes later through
    // the callbacks.
    const Outcome outcome = setUp(record, host, *port);
    // The socket lock taken in start has been released by now. The callbacks run on the calling
    // thread without it, so they may send, which takes that lock again.
    if (outcome.failed()) {
        LOG_FAILED_CALL(outcome.result);
        if (outcome.reported != CONN_ERR_NO_ERROR) reportSetupFailure(record, outcome.reported);
    } else if (record.isUdp()) {
        reportSetupSuccess(record);
    }
    LOG_D("%s Exiting", __func__);
    return outcome.result;
}

// Takes an address that needs no lookup. A failure to start is only returned and does not run
// onFailure, so the caller has to check the result. Both callbacks receive the same userData.
terror_t pelx::conn::connect(TConnection* connection, const sockaddr_in& server, setupSucced_t onSuccess,
                             setupFailed_t onFailure, void* userData) {
    uint16_t port = server.sin_port;
    if (connection == nullptr || port == 0) return TRACED(-TERROR_EINVAL);
    connectionPriv_t& record = recordOf(connection);
    setCallbacks(record, onSuccess, userData, onFailure, userData);
    record.write(record.sHostAddr, server);
    return start(record, server, port).result;
}

terror_t LinuxTConnection_connectedReadyToSend(TConnection* connection) {
    connectionPriv_t& record = recordOf(connection);
    const int socket = record.socket.get();
    if (record.status != CONN_STATUS_CONNECTING) return TRACED(-TERROR_ENOREADY);
    // Being writable does not prove success. A refused connect ends here with its error, and the
    // status stays as it was.
    if (const terror_t result = pendingError(socket); result != 0) return TRACED(result);
    LOG_D("[%d] Connected to the server.", socket);

    sockaddr_in local{};
    if (!readLocalAddress(socket, local)) {
        LOG_E("Error getsockname(%s)", strerror(errno));
        return TRACED(tos_convert_error(errno));
    }
    record.write(record.localAddr, local);
    LOG_I("[%d] get local ip:port = %s:%d len = %d ", socket, DottedText(local).get(), ntohs(local.sin_port),
          static_cast<int>(sizeof(local)));

    // With TLS the TCP connection is just the first half: the status is not yet set to connected
    // and no success is reported here, since the handshake has still to run.
    if (record.usesTls()) {
        const terror_t result = beginTlsSession(record, socket);
        return result != 0 ? result : stepTlsHandshake(record);
    }
    // The status has to change before the report, because a callback that sends at once would be
    // turned away by sendTo in any other state.
    record.status = CONN_STATUS_CONNECTED;
    reportSetupSuccess(record);
    return 0;
}
