// One IPv4 socket, UDP or TCP, and the callbacks through which the connection manager's thread reports
// on it. Any thread may call its operations. Ports are in network byte order, addresses dotted text.
//
// The manager owns the reference that a new connection comes with; everybody else holds a ConnectionRef.
// Such a holder may go on calling after destroyConnection, even once the manager is gone: sends then fail.
#pragma once

#include <netinet/in.h>

#include <utility>

#include "TObject.h"
#include "bytes.h"
#include "qova_sock.h"
#include "terror.h"

/// The size of a connection's receive buffer.
inline constexpr int32_t MAX_BUFF_SIZE = 1540;

enum connMode_s : uint32_t {
    CONN_MODE_CLIENT,
    CONN_MODE_SERVER,
    CONN_MODE_ACCEPT,  ///< Made by a TCP server for its accept callback.
};
using connMode_t = connMode_s;

enum connOptions_s : uint32_t {
    CONN_OPTION_DEFAULT = 0,
    CONN_OPTION_DONT_REUSEADDR = 1,
    CONN_OPTION_REUSEPORT = 4,
    CONN_OPTION_SUPPORT_TLS = 8,  ///< TCP only, with a pre-shared key.
};
/// Any of connOptions_s, joined with |.
using connOptions_t = uint32_t;

enum connStatus_e : uint32_t {
    CONN_STATUS_INIT,
    CONN_STATUS_CONNECTING,
    CONN_STATUS_CONNECTED,
    CONN_STATUS_WAIT_FOR_CONN,
    CONN_STATUS_DISCONNECTED,  ///< The peer left, or the manager has closed the socket.
    CONN_STATUS_CLOSED,        ///< Never entered.
    CONN_STATUS_ERROR,
};
using connStatus_t = connStatus_e;

/// A callback may also be given a negative terror_t in this type.
enum connErr_s : int32_t {
    CONN_ERR_NO_ERROR,
    CONN_ERR_NETWORK_UNREACHABLE,
    CONN_ERR_SERVER_NOT_FOUND,
    CONN_ERR_TIMEOUT,
    CONN_ERR_RESOLVING_NAME_FAILED,
    CONN_ERR_MESSAGE_BUFF_FULL,
    CONN_ERR_REFUSED,
    CONN_ERR_UNKNOWN,
    CONN_ERR_REMOTE_CLOSED,
    CONN_ERR_UDP_BADF,  ///< Somebody else closed the descriptor; the connection has forgotten it.
};
using connErr_t = connErr_s;

/// What the value of each attribute points at.
enum connAttr_s : uint32_t {
    CONN_ATTR_MAX_RECV_SIZE,        ///< uint32_t: the most that one receive asks for, 1 to MAX_BUFF_SIZE.
    CONN_ATTR_PSK_PASSWORD,         ///< A text of at most 255 characters.
    CONN_ATTR_PSK_SERVER_CALLBACK,  ///< pskServer_t.
    CONN_ATTR_PSK_CLIENT_CALLBACK,  ///< pskClient_t.
    CONN_ATTR_IGNORE_RECV_BYTES,    ///< int32_t: bytes to drop from the front. In the receive callback only.
};
using connAttr_t = connAttr_s;

struct connection_s;

/// A connection is handled as TConnection*: its record begins with the pointer to its operations.
using TConnection = const connection_s*;

using setupSucced_t = void (*)(TConnection* connection, void* userData);
using setupFailed_t = void (*)(TConnection* connection, connErr_t code, void* userData);
using connErrHandlingCB_t = void (*)(TConnection* connection, connErr_t code, void* userData);
using connAcceptCB_t = void (*)(TConnection* listening, TConnection* accepted, void* userData);

/// Gets every byte held: those kept from earlier receives, then the new ones.
using connRecvMsgCB_t = void (*)(TConnection* connection, const char* fromIP, uint16_t fromPort,
                                 char* message, int32_t msgSize, void* userData);

/// The key callbacks answer the length of the key, or 0 for none.
using Tconnection_psk_server_callback = uint32_t (*)(TConnection* connection, void* userData,
                                                     const char* identity, uint8_t* key, uint32_t keySize);
using Tconnection_psk_client_callback = uint32_t (*)(TConnection* connection, void* userData,
                                                     const char* hint, char* identity, uint32_t identitySize,
                                                     uint8_t* key, uint32_t keySize);

struct pskServer_s {
    Tconnection_psk_server_callback pskServerCB;
    void* pskUserData;
};
using pskServer_t = pskServer_s;

struct pskClient_s {
    Tconnection_psk_client_callback pskClientCB;
    void* pskUserData;
};
using pskClient_t = pskClient_s;

PELX_BEGIN_EXPORTS

/// For the manager: everybody else calls its createNewConnection.
terror_t TConnection_new(connType_t type, connMode_t mode, connOptions_t options, TConnection** connection);

/// Binds, listens or connects; only the lookup of a name blocks. A server's port of 0 is replaced by the one
/// chosen. What succeeds or fails at once (all of UDP) calls back before this returns; a TCP connect calls
/// back on the manager's thread. The time-out is not used.
terror_t LinuxTConnection_setup(TConnection* connection, const char* host, uint16_t* port, uint32_t timeout,
                                setupSucced_t successCB, void* succUData, setupFailed_t failedCB,
                                void* failUData);

terror_t LinuxTConnection_registerAcceptCb(TConnection* connection, connAcceptCB_t callback, void* userData);

/// Leaves the number of bytes sent in msgSize. TCP ignores the destination and never waits: it takes the
/// whole message or, when the socket is full, none of it, which is no error. A UDP client sends to its host
/// by default.
terror_t LinuxTConnection_sendMessageTo(TConnection* connection, const char* toIP, uint16_t toPort,
                                        const void* message, int32_t* msgSize);
terror_t LinuxTConnection_sendMessage(TConnection* connection, const void* message, int32_t* msgSize);

/// Replacing or removing a callback waits for it as cleanAllCallbacks does; setting the first never waits.
terror_t LinuxTConnection_registerRecvMsgCb(TConnection* connection, connRecvMsgCB_t callback,
                                            void* userData);
terror_t LinuxTConnection_registerErrHandlingCB(TConnection* connection, connErrHandlingCB_t callback,
                                                void* userData);

terror_t LinuxTConnection_getStatus(TConnection* connection, connStatus_t* status);

/// localIP holds INET_ADDRSTRLEN characters. For UDP it is the address that routes to the internet, and the
/// port means nothing.
terror_t LinuxTConnection_getLocal(TConnection* connection, char* localIP, uint16_t* localPort);

/// Sets the time-to-live of the packets sent.
terror_t LinuxTConnection_changeDistance(TConnection* connection, uint8_t howFar);

/// An attribute that cannot be set, or read, answers the positive TERROR_EINVAL.
terror_t LinuxTConnection_setAttribute(TConnection* connection, connAttr_t attribute, const void* value);
terror_t LinuxTConnection_getAttribute(TConnection* connection, connAttr_t attribute, void* value);

/// From the receive callback: the next receive appends to the bytes held instead of replacing them.
terror_t LinuxTConnection_keepRecvMessage(TConnection* connection);

/// Clears all but the accept callback. Off the manager's thread it waits for a running receive callback, so
/// hold no lock that the callback takes. One of the others that was just about to run may still do so.
terror_t LinuxTConnection_cleanAllCallbacks(TConnection* connection);

connErr_t convertErrorToConnErr(int32_t errorNumber);

struct connection_s {
    object_s parent;
    decltype(&LinuxTConnection_setup) setup;
    decltype(&LinuxTConnection_registerAcceptCb) registerAcceptCb;
    decltype(&LinuxTConnection_sendMessage) sendMessage;
    decltype(&LinuxTConnection_sendMessageTo) sendMessageTo;
    decltype(&LinuxTConnection_registerRecvMsgCb) registerRecvMessageCb;
    decltype(&LinuxTConnection_registerErrHandlingCB) registerErrHandlingCB;
    decltype(&LinuxTConnection_getStatus) getStatus;
    decltype(&LinuxTConnection_getLocal) getLocal;
    decltype(&LinuxTConnection_changeDistance) changeDistance;
    decltype(&LinuxTConnection_setAttribute) setAttribute;
    decltype(&LinuxTConnection_getAttribute) getAttribute;
    decltype(&LinuxTConnection_keepRecvMessage) keepRecvMessage;
    decltype(&LinuxTConnection_cleanAllCallbacks) cleanAllCallbacks;
};

extern const connection_s TConnectionMethods;

PELX_END_EXPORTS

namespace pelx {

/// A counted reference to a connection, or to none. It may be dropped under any lock.
class ConnectionRef {
public:
    ConnectionRef() = default;
    ConnectionRef(TConnection* connection) : connection_(connection) {
        if (connection_ != nullptr) TObject_incRef(connection_);
    }
    ConnectionRef(const ConnectionRef& other) : ConnectionRef(other.connection_) {}
    ConnectionRef(ConnectionRef&& other) noexcept : connection_(std::exchange(other.connection_, nullptr)) {}
    ConnectionRef& operator=(ConnectionRef other) noexcept {
        std::swap(connection_, other.connection_);
        return *this;
    }
    ~ConnectionRef() {
        if (connection_ != nullptr) TObject_decRef(connection_);
    }

    TConnection* get() const { return connection_; }
    operator TConnection*() const { return connection_; }

private:
    TConnection* connection_ = nullptr;
};

/// The operations in short, for a ConnectionRef or a callback's pointer. None: -TERROR_EINVAL.
namespace conn {

inline terror_t setup(TConnection* connection, const char* host, uint16_t& port,
                      setupSucced_t onSuccess = nullptr, setupFailed_t onFailure = nullptr,
                      void* userData = nullptr) {
    return LinuxTConnection_setup(connection, host, &port, 0, onSuccess, userData, onFailure, userData);
}

/// The setup of a TCP client, for callers that hold a lock: it looks no name up, and a failure that shows at
/// once is only answered, so the callbacks run on the manager's thread alone.
[[gnu::visibility("hidden")]] terror_t connect(TConnection* connection, const sockaddr_in& server,
                                               setupSucced_t onSuccess, setupFailed_t onFailure,
                                               void* userData);

/// The bytes sent (0 when a TCP socket is full), or a negative terror_t.
inline int32_t sendTo(TConnection* connection, const char* ip, uint16_t port, Bytes message) {
    auto size = static_cast<int32_t>(message.size());
    const terror_t result = LinuxTConnection_sendMessageTo(connection, ip, port, message.data(), &size);
    return result < 0 ? result : size;
}

/// The same without a conversion from text.
[[gnu::visibility("hidden")]] int32_t sendTo(TConnection* connection, const sockaddr_in& to, Bytes message);

inline int32_t send(TConnection* connection, Bytes message) {
    return sendTo(connection, nullptr, 0, message);
}

inline terror_t onReceive(TConnection* connection, connRecvMsgCB_t callback, void* userData = nullptr) {
    return LinuxTConnection_registerRecvMsgCb(connection, callback, userData);
}

inline terror_t onError(TConnection* connection, connErrHandlingCB_t callback, void* userData = nullptr) {
    return LinuxTConnection_registerErrHandlingCB(connection, callback, userData);
}

/// CONN_STATUS_INIT for none.
inline connStatus_t status(TConnection* connection) {
    connStatus_t value = CONN_STATUS_INIT;
    if (connection != nullptr) LinuxTConnection_getStatus(connection, &value);
    return value;
}

inline terror_t getLocal(TConnection* connection, char (&ip)[INET_ADDRSTRLEN], uint16_t& port) {
    return LinuxTConnection_getLocal(connection, ip, &port);
}

inline terror_t changeDistance(TConnection* connection, uint8_t howFar) {
    return LinuxTConnection_changeDistance(connection, howFar);
}

inline terror_t setMaxRecvSize(TConnection* connection, uint32_t bytes) {
    return LinuxTConnection_setAttribute(connection, CONN_ATTR_MAX_RECV_SIZE, &bytes);
}

inline terror_t ignoreRecvBytes(TConnection* connection, int32_t count) {
    return LinuxTConnection_setAttribute(connection, CONN_ATTR_IGNORE_RECV_BYTES, &count);
}

inline terror_t keepRecvMessage(TConnection* connection) {
    return LinuxTConnection_keepRecvMessage(connection);
}

}  // namespace conn
}  // namespace pelx
