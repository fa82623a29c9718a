// The core's connections: the shared UDP socket, the device's LAN-search socket, and the way in which
// every TCP connection is opened and every connection is ended. Any thread may call, and
// unless a function says otherwise, under any of the core's locks.
#pragma once

#include <atomic>

#include "TConnection.h"
#include "TConnectionManager.h"
#include "sync.h"
#include "wire/address.h"

PELX_BEGIN_EXPORTS

/// Guards the two UDP connections, and is held while one is opened. No other lock of the core is taken under
/// it.
extern pelx::Mutex gP2PConnLock;

/// Null until opened; the references are the manager's. Use them through pelx::sharedConnection() and
/// pelx::lanSearchConnection().
extern TConnection* gP2PConn;
extern TConnection* gLanSearch;

/// In host order: where devices listen for a search of the LAN.
extern std::atomic<uint16_t> gSearchPort;

/// 0, also when it is open already, or PELX_ER_SOCKET_FAILED.
int32_t PELX_OpenUDP_P2PSocket();
int32_t PELX_OpenUDP_LANSocket();

/// Moves the shared socket to a port in host order. Every session loses its send path. It waits for a packet
/// that is being handled, so no lock may be held.
int32_t ReopenP2PSocket(uint16_t nUDPPort);

/// Moves the shared socket to a port that the system chooses, and keeps the old one when that fails. Unlike
/// ReopenP2PSocket it never waits, so a task may call it; the caller holds the ControlLock. 0, or
/// PELX_ER_SOCKET_FAILED.
int32_t MoveP2PSocketToNewPort();

/// The shared connection with one more reference, or null.
TConnection* incP2PRef();

/// Replaces a UDP socket whose descriptor was closed behind our back, as a phone's system does to an
/// application that it suspends.
void PELXReceiveErrorCallBack(TConnection* pConn, connErr_t nErr, void* pUserData);

void setupSuccessCallback(TConnection* pConn, void* pUserData);
void setupFailedCallback(TConnection* pConn, connErr_t nErr, void* pUserData);

PELX_END_EXPORTS

namespace pelx {

/// Starts the receive thread. 0, or PELX_ER_CONNECTION_MANAGER_FAILED with nothing left behind.
[[nodiscard]] int32_t startTransport();

/// Ends both UDP sockets, lets the receive thread do what is queued, and joins it. No lock may be held.
/// Does nothing unless the transport was started.
void stopTransport();

/// Null while the core is stopped.
TConnectionManager* connectionManager();

/// The shared UDP connection, or null.
ConnectionRef sharedConnection();

/// The device's LAN-search connection, or null.
ConnectionRef lanSearchConnection();

/// Starts a TCP connection to a server and feeds what it receives to the dispatcher. Null, and no
/// callback, when that fails at once. Otherwise one of the two callbacks follows, always on the receive
/// thread: a caller under the ControlLock has stored the connection by the time a callback gets that lock.
[[nodiscard]] ConnectionRef openServerConnection(const pelx_ip_addr& server, setupSucced_t onConnected,
                                                 setupFailed_t onFailed, void* argument);

/// Empties the reference and has the receive thread destroy the connection. It cannot fail and never waits,
/// so any lock may be held. A callback of the connection may still run: it finds that its owner no longer
/// holds the connection, and does nothing.
void retireConnection(ConnectionRef& connection);

}  // namespace pelx
