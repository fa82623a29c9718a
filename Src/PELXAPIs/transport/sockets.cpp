#include "transport/sockets.h"

#include "core/core_log.h"
#include "core/locks.h"
#include "core/running.h"
#include "core/settings.h"
#include "handshake/try_port_task.h"
#include "nat/nat_track.h"
#include "session/channel_callbacks.h"
#include "session/send_path.h"
#include "transport/receive.h"
#include "wire/header.h"

using namespace pelx;

namespace {

constexpr uint16_t kDefaultSearchPort = 32761;
constexpr uint32_t kBreakTimeMs = 500;

/// One byte to spare, or a datagram that was cut to size could pass for a packet of the greatest length.
constexpr uint32_t kDatagramReadBytes = kMaxPacketBytes + 1;

/// Cleared under gP2PConnLock, so that no socket is opened behind a stop.
std::atomic<TConnectionManager*> gManager{nullptr};

/// The last step that was tried, as the log names it, and its result.
struct Attempt {
    const char* step;
    terror_t result;
};

/// The callbacks come first, since datagrams arrive as soon as the socket is bound.
Attempt setUpUdp(ConnectionRef& connection, uint16_t& port, setupSucced_t onSuccess,
                 setupFailed_t onFailure) {
    terror_t result = conn::create(gManager, CONN_TYPE_UDP, CONN_MODE_SERVER, connection);
    if (result != 0) return {"create new connection", result};
    result = conn::onReceive(connection, P2PConnectionRecvCallback);
    if (result != 0) return {"registerRecvMessageCb", result};
    result = conn::setMaxRecvSize(connection, kDatagramReadBytes);
    if (result != 0) return {"Connections Set Attribute", result};
    result = conn::onError(connection, PELXReceiveErrorCallBack);
    if (result != 0) return {"Connections registerErrHandlingCB", result};
    return {"Connections Setup", conn::setup(connection, nullptr, port, onSuccess, onFailure)};
}

/// Stores the connection only once it works. A port of 0 is replaced by the one that the system chose.
Attempt openUdp(TConnection*& opened, uint16_t& port, setupSucced_t onSuccess = nullptr,
                setupFailed_t onFailure = nullptr) {
    ConnectionRef connection;
    const Attempt attempt = setUpUdp(connection, port, onSuccess, onFailure);
    if (attempt.result != 0) retireConnection(connection);
    opened = connection;
    return attempt;
}

ConnectionRef takeOut(TConnection*& connection) {
    const Lock lock(gP2PConnLock);
    return std::exchange(connection, nullptr);
}

/// In one step, so that whoever opens the socket next does so on the new port.
ConnectionRef takeOutShared(uint16_t nextPort) {
    const Lock lock(gP2PConnLock);
    gP2PLocalUdpPort = nextPort;
    return takeOut(gP2PConn);
}

/// What was found out about the old network says nothing about the new one.
void forgetNetwork() {
    gbTcpRelayMode = 0;
    clearNatRecord(gNatTrack);
}

bool configureManager(TConnectionManager* manager) {
    if (LinuxTConnection_registerBreakTimeCB(manager, breakTimeCallBack, nullptr) != 0) {
        LOG_E("[PELX_Initialize2] Error: register break time call back failed");
        return false;
    }
    if (LinuxConnMgr_setTimeout(manager, kBreakTimeMs) != 0) {
        LOG_E("[PELX_Initialize2] Error: connection manager set time out failed");
        LOG_ERROR_CODE(PELX_ER_CONNECTION_MANAGER_FAILED);
        return false;
    }
    return true;
}

}  // namespace

Mutex gP2PConnLock;
TConnection* gP2PConn = nullptr;
TConnection* gLanSearch = nullptr;
std::atomic<uint16_t> gSearchPort{kDefaultSearchPort};

int32_t PELX_OpenUDP_P2PSocket() {
    LOG_D("%s is called", __func__);
    const Lock lock(gP2PConnLock);
    if (gManager == nullptr) {
        LOG_FAILED_CALL(-TERROR_ENOREADY);
        return PELX_ER_SOCKET_FAILED;
    }
    if (gP2PConn != nullptr) {
        LOG_W("P2P UDP connection has been created already.");
        return PELX_ER_NoERROR;
    }
    uint16_t port = htons(gP2PLocalUdpPort);
    const Attempt attempt = openUdp(gP2PConn, port, setupSuccessCallback, setupFailedCallback);
    if (attempt.result != 0) {
        LOG_FAILED_CALL(attempt.result);
        return PELX_ER_SOCKET_FAILED;
    }
    gP2PLocalUdpPort = ntohs(port);
    LOG_I("%s open p2p in port %u", __func__, ntohs(port));
    return PELX_ER_NoERROR;
}

int32_t PELX_OpenUDP_LANSocket() {
    const Lock lock(gP2PConnLock);
    if (gManager == nullptr) {
        LOG_E("Connection manager is not created. [%s]", __func__);
        return PELX_ER_SOCKET_FAILED;
    }
    if (gLanSearch != nullptr) return PELX_ER_NoERROR;

    uint16_t port = htons(gSearchPort);
    const Attempt attempt = openUdp(gLanSearch, port);
    if (attempt.result == 0) return PELX_ER_NoERROR;
    LOG_E("[PELX_Device_Login] Error: Lan Search %s Failed!", attempt.step);
    LOG_ERROR_CODE(PELX_ER_SOCKET_FAILED);
    return PELX_ER_SOCKET_FAILED;
}

int32_t ReopenP2PSocket(uint16_t nUDPPort) {
    LOG_D("%s is called", __func__);
    TConnectionManager* manager = gManager;
    if (manager == nullptr) {
        LOG_FAILED_CALL(-TERROR_ENOREADY);
        return PELX_ER_SOCKET_FAILED;
    }
    // The paths go last: until the old socket's final packet is handled, a session may still adopt it.
    conn::destroy(manager, takeOutShared(nUDPPort));
    {
        const ControlLock lock;
        dropAllSendPaths();
    }
    PELX_TryPortReleaseAllConnection(gTryPortInterface);
    return PELX_OpenUDP_P2PSocket();
}

int32_t MoveP2PSocketToNewPort() {
    ConnectionRef old;
    {
        // One hold from taking the old socket out to putting it back: a caller that opened a socket in
        // between would have it overwritten, never to be destroyed, while a connect sends on it.
        const Lock lock(gP2PConnLock);
        if (gManager == nullptr || gP2PConn == nullptr) return PELX_ER_SOCKET_FAILED;
        const uint16_t oldPort = gP2PLocalUdpPort;
        old = takeOutShared(0);
        if (PELX_OpenUDP_P2PSocket() != PELX_ER_NoERROR) {
            gP2PConn = old;
            gP2PLocalUdpPort = oldPort;
            return PELX_ER_SOCKET_FAILED;
        }
    }
    dropAllSendPaths();
    // The sessions that kept an extra socket have let go of it with their paths.
    PELX_TryPortReleaseAllConnection(gTryPortInterface);
    // Its last packet may still be on its way through the dispatch, which finds no session to give it to.
    conn::retire(gManager, old);
    return PELX_ER_NoERROR;
}

int32_t PELX_ReInitSocket(uint16_t nUDPPort) {
    forgetNetwork();
    LOG_D("%s(%d) is called", __func__, nUDPPort);
    const CoreCall call;
    return call ? ReopenP2PSocket(nUDPPort) : PELX_ER_SOCKET_FAILED;
}

TConnection* incP2PRef() {
    const Lock lock(gP2PConnLock);
    if (gP2PConn != nullptr) TObject_incRef(gP2PConn);
    return gP2PConn;
}

void PELXReceiveErrorCallBack(TConnection* pConn, connErr_t nErr, void* /*pUserData*/) {
    if (nErr != CONN_ERR_UDP_BADF || !coreRunning()) return;
    if (pConn == lanSearchConnection()) {
        conn::destroy(gManager, takeOut(gLanSearch));
        PELX_OpenUDP_LANSocket();
    }
    forgetNetwork();
    const int32_t result = ReopenP2PSocket(gP2PLocalUdpPort);
    LOG_D("[PELXReceiveErrorCallBack] Call ReopenP2PSocket ret[%d]\n", result);
}

void setupSuccessCallback(TConnection* /*pConn*/, void* /*pUserData*/) {
    LOG_D("Setup connection is successful.");
}

void setupFailedCallback(TConnection* /*pConn*/, connErr_t /*nErr*/, void* /*pUserData*/) {
    LOG_W("Setup connection is failed.");
}

namespace pelx {

int32_t startTransport() {
    TConnectionManager* manager = nullptr;
    if (TConnManager_create(&manager) != 0) {
        LOG_E("[PELX_Initialize2] Error: Create Connection Manager failed");
        return PELX_ER_CONNECTION_MANAGER_FAILED;
    }
    gManager = manager;
    if (configureManager(manager)) return PELX_ER_NoERROR;
    stopTransport();
    return PELX_ER_CONNECTION_MANAGER_FAILED;
}

void stopTransport() {
    TConnectionManager* manager = [] {
        const Lock lock(gP2PConnLock);
        return gManager.exchange(nullptr);
    }();
    if (manager == nullptr) return;
    conn::destroy(manager, takeOut(gP2PConn));
    conn::destroy(manager, takeOut(gLanSearch));
    LinuxTConnection_registerBreakTimeCB(manager, nullptr, nullptr);
    TObject_decRef(manager);
}

TConnectionManager* connectionManager() {
    return gManager;
}

ConnectionRef sharedConnection() {
    const Lock lock(gP2PConnLock);
    return gP2PConn;
}

ConnectionRef lanSearchConnection() {
    const Lock lock(gP2PConnLock);
    return gLanSearch;
}

ConnectionRef openServerConnection(const pelx_ip_addr& server, setupSucced_t onConnected,
                                   setupFailed_t onFailed, void* argument) {
    ConnectionRef connection;
    terror_t result = server.ip_ver == pelx_ip_addr::kIPv4 ? 0 : -TERROR_EAFNOSUPPORT;
    if (result == 0) result = conn::create(gManager, CONN_TYPE_TCP, CONN_MODE_CLIENT, connection);
    if (result == 0) result = conn::onReceive(connection, P2PTCPConnectionRecvCallback);
    if (result == 0)
        result = conn::connect(connection, socketAddressOf(server), onConnected, onFailed, argument);
    if (result != 0) {
        LOG_FAILED_CALL(result);
        retireConnection(connection);
    }
    return connection;
}

void retireConnection(ConnectionRef& connection) {
    // A manager that is ending closes by itself whatever is left.
    conn::retire(gManager, std::exchange(connection, {}));
}

}  // namespace pelx
