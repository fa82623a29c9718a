// The connection record, from its creation to its last reference, which any thread may drop.
//
// Lock order: recvMsgCBLock, socketLock, ssl_lock, then one of fieldLock and the manager's locks.
// Only recvMsgCBLock is ever held while a callback runs.
#pragma once

#include <atomic>

#include "QOVASSL.h"
#include "TConnection.h"
#include "actions.h"
#include "containers.h"
#include "qova_fdset.h"
#include "qova_log.h"
#include "scope.h"
#include "sync.h"

namespace pelx {

inline constexpr LogSource kConnectionLog{MODULE_GLOBAL, "TConnection"};

inline constexpr size_t kPskTextBytes = 256;

struct ConnectionCallbacks {
    connRecvMsgCB_t recvMsgCB;
    void* recvCBUserData;
    connAcceptCB_t acceptCB;
    void* acceptCBUserData;
    connErrHandlingCB_t errHdlCB;
    void* errHdlCBUserData;
    setupSucced_t succSetupCB;
    void* succSetupUData;
    setupFailed_t failedSetupCB;
    void* failSetupUData;
    Tconnection_psk_server_callback pskServerCB;
    Tconnection_psk_client_callback pskClientCB;
    void* pskUserData;
};

/// Holds a read-write lock to the end of its scope.
template <auto Acquire>
class [[nodiscard]] ReadWriteGuard {
public:
    explicit ReadWriteGuard(qova_RWLock_t& lock) : lock_(lock) { Acquire(&lock_); }
    ~ReadWriteGuard() { pthread_rwlock_unlock(&lock_); }
    ReadWriteGuard(const ReadWriteGuard&) = delete;
    ReadWriteGuard& operator=(const ReadWriteGuard&) = delete;

private:
    qova_RWLock_t& lock_;
};

using SharedLock = ReadWriteGuard<pthread_rwlock_rdlock>;
using ExclusiveLock = ReadWriteGuard<pthread_rwlock_wrlock>;

}  // namespace pelx

struct connectionPriv_s {
    connectionPriv_s(connType_t ofType, connMode_t inMode, connOptions_t withOptions);
    ~connectionPriv_s();

    TConnection* handle() { return &methods; }
    bool isUdp() const { return type == CONN_TYPE_UDP; }
    bool isTcpServer() const { return type == CONN_TYPE_TCP && mode == CONN_MODE_SERVER; }
    bool usesTls() const { return type == CONN_TYPE_TCP && (options & CONN_OPTION_SUPPORT_TLS) != 0; }

    /// The socket that messages travel on, or -1.
    int32_t dataSocket() const {
        return isUdp() || mode == CONN_MODE_CLIENT ? socket.get() : acceptTcpSkt.get();
    }

    /// A copy of a field that fieldLock guards.
    template <class Field>
    Field read(const Field& field) {
        const pelx::Lock lock(fieldLock);
        return field;
    }

    template <class Field>
    void write(Field& field, const Field& value) {
        const pelx::Lock lock(fieldLock);
        field = value;
    }

    TConnection methods = &TConnectionMethods;
    TObjectAbstract_t tobject{};

    const connType_t type;
    const connMode_t mode;
    const connOptions_t options;
    pelx::Handle<QOVASSL_CTX, QOVASSL_CTX_Delete> qovassl_ctx;

    std::atomic<connStatus_t> status{CONN_STATUS_INIT};
    std::atomic<uint32_t> maxRecvSize{MAX_BUFF_SIZE};
    std::atomic<bool> doomed{false};  ///< Destroyed for its users, whether or not it is closed yet.
    std::atomic<terror_t> lastSendFault{0};

    /// Only the manager's thread changes the fields below, holding this exclusively. Other threads share it
    /// for as long as they use them, so none of them meets a reused descriptor or a freed manager.
    qova_RWLock_t socketLock;
    pelx::Descriptor socket;
    pelx::Descriptor acceptTcpSkt;
    connManagerPriv_s* conn_mgr = nullptr;  ///< Null once the connection is closed.
    pelx::ConnectionRef keyKeeper;  ///< The server whose key an accepted connection's session asks for.
    pelx::Handle<QOVASSL, QOVASSL_Delete> qovassl;

    /// Serialises what is written to a TCP stream, and every read and write of its TLS session.
    pelx::Mutex ssl_lock;
    qova_fdset_t qovaWriteFds{};
    pelx::Vector<uint8_t> unsent;  ///< The end of the last message, which goes out before anything else.

    pelx::Mutex fieldLock;
    pelx::ConnectionCallbacks callbacks{};
    sockaddr_in sHostAddr{};  ///< A client's server, or the address that a server binds to.
    sockaddr_in sFromAddr{};  ///< The TCP peer.
    sockaddr_in localAddr{};
    char ssl_psk[pelx::kPskTextBytes]{};

    /// Held while the receive callback runs, so that other threads can wait for its end.
    pelx::Mutex recvMsgCBLock;

    // The manager queues these two, once each; the rest belongs to its thread.
    ConnectionAction addition{ADD_CONNECTION, this};
    ConnectionAction destruction{DESTROY_CONNECTION, this};
    connectionPriv_s* next = nullptr;
    bool lossUnreported = false;
    bool resting = false;  ///< A listener whose last accept failed.
    bool keepRecvMsg = false;
    int32_t recvMsgSize = 0;
    char recvBuff[MAX_BUFF_SIZE]{};
};
using connectionPriv_t = connectionPriv_s;

PELX_BEGIN_EXPORTS

/// Run by the last decRef.
terror_t TConnection_destroy(void* connection);

PELX_END_EXPORTS

namespace pelx {

inline connectionPriv_t& recordOf(TConnection* connection) {
    return *reinterpret_cast<connectionPriv_t*>(connection);
}

/// The descriptor was closed during the wait, and its number may be a file's already.
inline bool meansLostSocket(int32_t result) {
    return result == -TERROR_EBADF || result == -TERROR_ENOTSOCK;
}

// The rest is for the manager's thread.

/// Ends the sockets and the tie to the manager. The record stays for whoever holds a reference.
void closeConnection(connectionPriv_t& connection);

/// Ends the accepted socket, and drops the session and bytes of the peer.
void closePeer(connectionPriv_t& connection, connStatus_t newStatus);

/// Lets go of a descriptor that somebody else has closed, and whose number may be another file's by now.
void forgetSocket(connectionPriv_t& connection, Descriptor& socket);

}  // namespace pelx

/// Leaves the trace of a failed call, and is its code.
#define TRACED(code) (LOG_FAILED_CALL(code), (code))
