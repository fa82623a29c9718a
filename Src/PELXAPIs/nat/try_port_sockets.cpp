// The extra sockets of a symmetric side: opened once a run, kept by the sessions whose path runs on them,
// and destroyed when nobody holds them. Any thread, under gTryPortLock; the receive callback runs on
// "pelx_conn_hdlr".
#include "core/core_log.h"
#include "nat/try_port.h"
#include "wire/header.h"

using namespace pelx;

namespace {

/// As the shared socket's: a whole packet with a full payload, and one byte to tell a datagram that was cut.
constexpr uint32_t kDatagramReadBytes = kMaxPacketBytes + 1;

/// The socket that a session starts to use gets the time-to-live of the shared socket's answers.
constexpr uint8_t kSessionTimeToLive = 128;

int32_t checkUsable(const ITryPort* tryPort) {
    if (!gTryPortInitialized) return TRY_PORT_ER_NOT_INITIALIZED;
    return tryPort != nullptr ? TRY_PORT_OK : TRY_PORT_ER_INVALID_ARG;
}

terror_t openSocket(ITryPort& tryPort, ConnectionRef& connection) {
    terror_t result = conn::create(tryPort.pConnMgr, CONN_TYPE_UDP, CONN_MODE_SERVER, connection,
                                   CONN_OPTION_DONT_REUSEADDR);
    if (result == 0) result = conn::onReceive(connection, TryPortConnectionRecvCallback, &tryPort);
    uint16_t anyPort = 0;
    if (result == 0) result = conn::setup(connection, nullptr, anyPort);
    if (result == 0) result = conn::setMaxRecvSize(connection, kDatagramReadBytes);
    return result;
}

/// Gives back this attempt's references; the sockets it made go again.
void undoOpening(ITryPort& tryPort, int32_t slots, const bool* made) {
    for (int32_t i = 0; i < slots; ++i) {
        _TryPortSocket& slot = tryPort.tryPortSkt[i];
        if (made[i]) {
            emptySocketSlot(slot, tryPort.pConnMgr);
        } else {
            --slot.nRefCount;
        }
    }
}

template <class Action>
void forSlotsOf(ITryPort& tryPort, TConnection* connection, Action action) {
    for (_TryPortSocket& slot : tryPort.tryPortSkt) {
        if (slot.pConn != nullptr && slot.pConn.get() == connection) action(slot);
    }
}

}  // namespace

int32_t pelx::openTryPortSockets(ITryPort& tryPort) {
    if (tryPort.isSocketOpened) {
        LOG_D("Try port sockets are opened.");
        return TRY_PORT_OK;
    }
    bool made[kTryPortSockets]{};
    for (int32_t i = 0; i < kTryPortSockets; ++i) {
        _TryPortSocket& slot = tryPort.tryPortSkt[i];
        // A socket that a session kept from an earlier run serves this one too.
        if (slot.pConn == nullptr) {
            ConnectionRef connection;
            if (const terror_t result = openSocket(tryPort, connection); result != 0) {
                LOG_FAILED_CALL(result);
                conn::retire(tryPort.pConnMgr, connection);
                undoOpening(tryPort, i, made);
                return TRY_PORT_ER_SOCKET_FAILED;
            }
            slot.pConn = connection;
            made[i] = true;
        }
        ++slot.nRefCount;
    }
    tryPort.isSocketOpened = true;
    return TRY_PORT_OK;
}

void pelx::emptySocketSlot(_TryPortSocket& slot, TConnectionManager* manager) {
    conn::retire(manager, slot.pConn);
    slot = _TryPortSocket();
}

int32_t PELX_TryPortRefConnection(ITryPort* tryPort, TConnection* connection) {
    const Lock lock(gTryPortLock);
    if (const int32_t usable = checkUsable(tryPort); usable != TRY_PORT_OK) return usable;
    if (connection == nullptr) return TRY_PORT_ER_INVALID_ARG;
    forSlotsOf(*tryPort, connection, [&](_TryPortSocket& slot) {
        ++slot.nRefCount;
        conn::changeDistance(connection, kSessionTimeToLive);
    });
    return TRY_PORT_OK;
}

int32_t PELX_TryPortReleaseConnection(ITryPort* tryPort, TConnection* connection, int32_t* destroyLater) {
    const Lock lock(gTryPortLock);
    if (const int32_t usable = checkUsable(tryPort); usable != TRY_PORT_OK) return usable;
    if (destroyLater == nullptr) return TRY_PORT_ER_INVALID_ARG;
    *destroyLater = 0;
    if (connection == nullptr) {
        LOG_D("[PELX_TryPortReleaseSkt] pConn is NULL");
        return TRY_PORT_ER_INVALID_ARG;
    }
    forSlotsOf(*tryPort, connection, [&](_TryPortSocket& slot) {
        if (--slot.nRefCount > 0) return;
        slot = _TryPortSocket();
        *destroyLater = 1;
    });
    return *destroyLater != 0 ? TRY_PORT_OK : TRY_PORT_ER_STILL_REFERENCED;
}

int32_t PELX_TryPortReleaseAllConnection(ITryPort* tryPort) {
    const Lock lock(gTryPortLock);
    if (const int32_t usable = checkUsable(tryPort); usable != TRY_PORT_OK) return usable;
    // Retiring cannot fail, so every slot is emptied.
    for (_TryPortSocket& slot : tryPort->tryPortSkt) emptySocketSlot(slot, tryPort->pConnMgr);
    tryPort->isSocketOpened = false;
    return TRY_PORT_OK;
}

int32_t PELX_TryPortReleaseUselessConnections(ITryPort* tryPort) {
    const Lock lock(gTryPortLock);
    if (const int32_t usable = checkUsable(tryPort); usable != TRY_PORT_OK) return usable;
    if (!tryPort->isSocketOpened) {
        LOG_D("PELX_TryPortReleaseUselessConnections: isSocketOpened[%d]", tryPort->isSocketOpened);
        return TRY_PORT_OK;
    }
    for (_TryPortSocket& slot : tryPort->tryPortSkt) {
        if (slot.pConn == nullptr) continue;
        if (--slot.nRefCount <= 0) {
            emptySocketSlot(slot, tryPort->pConnMgr);
        } else {
            LOG_D("Try port Connection[%p] nRefCount[%d]", static_cast<const void*>(slot.pConn.get()),
                  slot.nRefCount);
        }
    }
    tryPort->isSocketOpened = false;
    return TRY_PORT_OK;
}

void TryPortConnectionRecvCallback(TConnection* connection, const char* fromIP, uint16_t fromPort,
                                   char* message, int32_t size, void* userData) {
    auto* tryPort = static_cast<ITryPort*>(userData);
    TryPortRecvMessageCallback callback = nullptr;
    {
        // The interface may be taken apart meanwhile; what it received then is dropped.
        const Lock lock(gTryPortLock);
        if (gTryPortInitialized && tryPort != nullptr) callback = tryPort->recvCallback;
    }
    if (callback != nullptr) callback(tryPort, connection, fromIP, fromPort, message, size, nullptr);
}
