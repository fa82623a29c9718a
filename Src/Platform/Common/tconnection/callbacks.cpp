#include "callbacks.h"

#include "handler.h"

using namespace pelx;

namespace {

constexpr LogSource kLog = kConnectionLog;

/// On the manager's thread the only callback that can be running is the caller itself. Taking the lock there
/// would merely order the locks of two connections one way today and the other way tomorrow.
void awaitReceiveCallback(connectionPriv_t& connection) {
    if (onHandlerThread()) return;
    const Lock lock(connection.recvMsgCBLock);
}

/// Whether there was one before.
bool replaceReceiveCallback(connectionPriv_t& connection, connRecvMsgCB_t callback, void* userData) {
    const Lock lock(connection.fieldLock);
    connection.callbacks.recvCBUserData = userData;
    return std::exchange(connection.callbacks.recvMsgCB, callback) != nullptr;
}

}  // namespace

terror_t LinuxTConnection_registerRecvMsgCb(TConnection* connection, connRecvMsgCB_t callback,
                                            void* userData) {
    if (connection == nullptr) return TRACED(-TERROR_EINVAL);
    connectionPriv_t& record = recordOf(connection);
    if (replaceReceiveCallback(record, callback, userData) || callback == nullptr)
        awaitReceiveCallback(record);
    return 0;
}

terror_t LinuxTConnection_registerErrHandlingCB(TConnection* connection, connErrHandlingCB_t callback,
                                                void* userData) {
    if (connection == nullptr) return TRACED(-TERROR_EINVAL);
    connectionPriv_t& record = recordOf(connection);
    const Lock lock(record.fieldLock);
    record.callbacks.errHdlCB = callback;
    record.callbacks.errHdlCBUserData = userData;
    return 0;
}

terror_t LinuxTConnection_registerAcceptCb(TConnection* connection, connAcceptCB_t callback, void* userData) {
    if (connection == nullptr || !recordOf(connection).isTcpServer()) return TRACED(-TERROR_EINVAL);
    connectionPriv_t& record = recordOf(connection);
    const Lock lock(record.fieldLock);
    record.callbacks.acceptCB = callback;
    record.callbacks.acceptCBUserData = userData;
    return 0;
}

terror_t LinuxTConnection_cleanAllCallbacks(TConnection* connection) {
    if (connection == nullptr) return TRACED(-TERROR_EINVAL);
    clearCallbacks(recordOf(connection));
    awaitReceiveCallback(recordOf(connection));
    return 0;
}

void LinuxTConnection_handleMsg(TConnection* connection, const char* fromAddr, uint16_t fromPort) {
    connectionPriv_t& record = recordOf(connection);
    const Lock lock(record.recvMsgCBLock);
    const ConnectionCallbacks callbacks = record.read(record.callbacks);
    if (callbacks.recvMsgCB == nullptr || record.recvMsgSize <= 0) return;
    callbacks.recvMsgCB(connection, fromAddr, fromPort, record.recvBuff, record.recvMsgSize,
                        callbacks.recvCBUserData);
}

void LinuxTConnection_handleError(TConnection* connection, int32_t code) {
    connectionPriv_t& record = recordOf(connection);
    const ConnectionCallbacks callbacks = record.read(record.callbacks);
    if (callbacks.errHdlCB == nullptr) return;
    callbacks.errHdlCB(connection, static_cast<connErr_t>(code), callbacks.errHdlCBUserData);
}

void LinuxTConnection_SetupFails(TConnection* connection, int32_t code) {
    recordOf(connection).status = CONN_STATUS_ERROR;
    reportSetupFailure(recordOf(connection), code);
}

void pelx::clearCallbacks(connectionPriv_t& connection) {
    const Lock lock(connection.fieldLock);
    ConnectionCallbacks& callbacks = connection.callbacks;
    callbacks.errHdlCB = nullptr;
    callbacks.failedSetupCB = nullptr;
    callbacks.succSetupCB = nullptr;
    callbacks.pskServerCB = nullptr;
    callbacks.pskClientCB = nullptr;
    callbacks.recvMsgCB = nullptr;
}

void pelx::reportSetupSuccess(connectionPriv_t& connection) {
    const ConnectionCallbacks callbacks = connection.read(connection.callbacks);
    if (callbacks.succSetupCB != nullptr)
        callbacks.succSetupCB(connection.handle(), callbacks.succSetupUData);
}

void pelx::reportSetupFailure(connectionPriv_t& connection, int32_t code) {
    const ConnectionCallbacks callbacks = connection.read(connection.callbacks);
    if (callbacks.failedSetupCB == nullptr) return;
    callbacks.failedSetupCB(connection.handle(), static_cast<connErr_t>(code), callbacks.failSetupUData);
}
