// What any thread may ask of a connection or set on it: status, local address, time-to-live and attributes.

#include <cerrno>

#include "address.h"
#include "connection.h"
#include "receive.h"
#include "socket_options.h"

using namespace pelx;

namespace {

constexpr LogSource kLog = kConnectionLog;

/// Any address on the internet would do: nothing is sent to it.
constexpr uint32_t kProbedAddress = 0x08080808;
constexpr uint16_t kProbedPort = 53;

terror_t learnOutwardAddress(connectionPriv_t& connection) {
    const Descriptor probe(socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, IPPROTO_UDP));
    if (!probe) {
        LOG_D("Error socket(%s)", strerror(errno));
        return tos_convert_error(errno);
    }
    const sockaddr_in remote{AF_INET, htons(kProbedPort), {htonl(kProbedAddress)}};
    if (connect(probe.get(), generic(remote), sizeof(remote)) != 0) {
        LOG_E("Error connect(%s)", strerror(errno));
        return tos_convert_error(errno);
    }
    sockaddr_in local{};
    if (!readLocalAddress(probe.get(), local)) {
        LOG_E("Error getsockname(%s)", strerror(errno));
        return tos_convert_error(errno);
    }
    connection.write(connection.localAddr, local);
    return 0;
}

terror_t setMaxRecvSize(connectionPriv_t& connection, uint32_t bytes) {
    // A read of no bytes could not be told from the end of the stream.
    if (bytes == 0 || bytes > MAX_BUFF_SIZE) return -TERROR_EINVAL;
    connection.maxRecvSize = bytes;
    LOG_D("Recv Maximum size is set to %d", bytes);
    return 0;
}

terror_t setPassword(connectionPriv_t& connection, const char* text) {
    if (strnlen(text, kPskTextBytes) == kPskTextBytes) return -TERROR_EINVAL;
    const Lock lock(connection.fieldLock);
    copyText(connection.ssl_psk, text);
    return 0;
}

template <class Callback>
terror_t setKeyCallback(connectionPriv_t& connection, Callback& field, Callback callback, void* userData) {
    const Lock lock(connection.fieldLock);
    field = callback;
    connection.callbacks.pskUserData = userData;
    return 0;
}

terror_t setAttribute(connectionPriv_t& connection, connAttr_t attribute, const void* value) {
    if (attribute > CONN_ATTR_IGNORE_RECV_BYTES) return TERROR_EINVAL;
    if (value == nullptr) return -TERROR_EINVAL;
    const auto* server = static_cast<const pskServer_t*>(value);
    const auto* client = static_cast<const pskClient_t*>(value);
    ConnectionCallbacks& callbacks = connection.callbacks;
    switch (attribute) {
        case CONN_ATTR_MAX_RECV_SIZE:
            return setMaxRecvSize(connection, *static_cast<const uint32_t*>(value));
        case CONN_ATTR_PSK_PASSWORD:
            return setPassword(connection, static_cast<const char*>(value));
        case CONN_ATTR_PSK_SERVER_CALLBACK:
            return setKeyCallback(connection, callbacks.pskServerCB, server->pskServerCB,
                                  server->pskUserData);
        case CONN_ATTR_PSK_CLIENT_CALLBACK:
            return setKeyCallback(connection, callbacks.pskClientCB, client->pskClientCB,
                                  client->pskUserData);
        default:
            return dropReceivedBytes(connection, *static_cast<const int32_t*>(value));
    }
}

}  // namespace

terror_t LinuxTConnection_getStatus(TConnection* connection, connStatus_t* status) {
    if (connection == nullptr || status == nullptr) return TRACED(-TERROR_EINVAL);
    *status = recordOf(connection).status;
    return 0;
}

terror_t LinuxTConnection_getLocal(TConnection* connection, char* localIP, uint16_t* localPort) {
    if (connection == nullptr || localPort == nullptr) return TRACED(-TERROR_EINVAL);
    connectionPriv_t& record = recordOf(connection);
    if (const terror_t result = record.isUdp() ? learnOutwardAddress(record) : 0; result != 0) {
        return TRACED(result);
    }
    const sockaddr_in local = record.read(record.localAddr);
    const DottedText text(local);
    if (localIP != nullptr) qova_platform_snprintf(localIP, INET_ADDRSTRLEN, "%s", text.get());
    *localPort = local.sin_port;
    LOG_I("get local ip:port = %s:%d", text.get(), ntohs(local.sin_port));
    return 0;
}

terror_t LinuxTConnection_changeDistance(TConnection* connection, uint8_t howFar) {
    if (connection == nullptr) return TRACED(-TERROR_EINVAL);
    connectionPriv_t& record = recordOf(connection);
    const SharedLock lock(record.socketLock);
    const int socket = record.mode == CONN_MODE_ACCEPT ? record.acceptTcpSkt.get() : record.socket.get();
    if (!setSocketOption(socket, IPPROTO_IP, IP_TTL, howFar)) {
        LOG_W("[%d] Set socket opt IP_TTL failed (%d) %s", socket, errno, strerror(errno));
        return TRACED(tos_convert_error(errno));
    }
    LOG_D("[%d] Set distance to %d", socket, howFar);
    return 0;
}

terror_t LinuxTConnection_setAttribute(TConnection* connection, connAttr_t attribute, const void* value) {
    if (connection == nullptr) return TRACED(-TERROR_EINVAL);
    const terror_t result = setAttribute(recordOf(connection), attribute, value);
    return result == 0 ? 0 : TRACED(result);
}

terror_t LinuxTConnection_getAttribute(TConnection* connection, connAttr_t attribute, void* value) {
    if (connection == nullptr) return TRACED(-TERROR_EINVAL);
    if (attribute != CONN_ATTR_MAX_RECV_SIZE) return TRACED(TERROR_EINVAL);
    if (value == nullptr) return TRACED(-TERROR_EINVAL);
    *static_cast<uint32_t*>(value) = recordOf(connection).maxRecvSize;
    return 0;
}
