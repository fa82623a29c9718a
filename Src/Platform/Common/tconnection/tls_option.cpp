#include "tls_option.h"

#include "callbacks.h"

namespace pelx {
namespace {

constexpr LogSource kLog = kConnectionLog;

constexpr char kDefaultIdentity[] = "QOVA";

uint32_t copyPassword(connectionPriv_t& connection, MutableBytes key) {
    const Lock lock(connection.fieldLock);
    const Bytes password = bytesAt(connection.ssl_psk, textOf(connection.ssl_psk).size());
    return password.size() <= key.size() ? static_cast<uint32_t>(copyBytes(key, password)) : 0;
}

uint32_t tls_psk_server_callback(void* argument, QOVASSL*, const char* identity, uint8_t* key,
                                 uint32_t keySize) {
    auto& server = *static_cast<connectionPriv_t*>(argument);
    const ConnectionCallbacks callbacks = server.read(server.callbacks);
    if (callbacks.pskServerCB == nullptr) return copyPassword(server, {key, keySize});
    return callbacks.pskServerCB(server.handle(), callbacks.pskUserData, identity, key, keySize);
}

uint32_t tls_psk_client_callback(void* argument, QOVASSL*, const char* hint, char* identity,
                                 uint32_t identitySize, uint8_t* key, uint32_t keySize) {
    auto& client = *static_cast<connectionPriv_t*>(argument);
    const ConnectionCallbacks callbacks = client.read(client.callbacks);
    if (callbacks.pskClientCB != nullptr) {
        return callbacks.pskClientCB(client.handle(), callbacks.pskUserData, hint, identity, identitySize,
                                     key, keySize);
    }
    qova_platform_snprintf(identity, identitySize, "%s", kDefaultIdentity);
    return copyPassword(client, {key, keySize});
}

}  // namespace

terror_t makeTlsContext(connectionPriv_t& connection) {
    if ((connection.options & CONN_OPTION_SUPPORT_TLS) == 0) return 0;
    if (connection.isUdp()) {
        LOG_E("The type must by TCP if support TLS");
        return 0;
    }
    QOVASSL_CTX* context = nullptr;
    const int32_t result =
        connection.isTcpServer() ? QOVASSL_CTX_Server_New(&context) : QOVASSL_CTX_Client_New(&context);
    connection.qovassl_ctx.reset(context);
    // A lack of memory comes as a positive code, which our callers could take for success.
    return result > 0 ? -result : result;
}

terror_t beginTlsSession(connectionPriv_t& connection, int socket) {
    QOVASSL* made = nullptr;
    if (const int32_t result = QOVASSL_new(connection.qovassl_ctx.get(), &made); result != 0) {
        return TRACED(result);
    }
    Handle<QOVASSL, QOVASSL_Delete> session(made);
    if (const terror_t result = QOVASSL_set_fd(made, socket); result != 0) return TRACED(result);
    if (connection.isTcpServer()) {
        QOVASSL_set_psk_server_callback(made, tls_psk_server_callback, &connection);
    } else {
        QOVASSL_set_psk_client_callback(made, tls_psk_client_callback, &connection);
    }
    const ExclusiveLock lock(connection.socketLock);
    connection.qovassl = std::move(session);
    return 0;
}

// No sender touches the session before the status is CONN_STATUS_CONNECTED, so the steps need no lock.
terror_t stepTlsHandshake(connectionPriv_t& connection) {
    const bool isClient = connection.mode == CONN_MODE_CLIENT;
    QOVASSL* session = connection.qovassl.get();
    const terror_t result = isClient ? QOVASSL_connect(session) : QOVASSL_accept(session);
    if (result != 0) return result == -TERROR_EAGAIN ? 0 : result;

    connection.status = CONN_STATUS_CONNECTED;
    LOG_D(isClient ? "[%d] SSL_connect success" : "[%d] SSL_accept success", connection.dataSocket());
    reportSetupSuccess(connection);
    return 0;
}

}  // namespace pelx
