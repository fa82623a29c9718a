// Port prediction between a port-restricted and a symmetric NAT: one node for each peer that it works
// for, the extra sockets of the symmetric side, and the batches of targets that the try-port task knocks.
// Any thread may call; gTryPortLock guards everything here, and no other lock is taken under it.
#pragma once

#include <netinet/in.h>

#include "TConnectionManager.h"
#include "sync.h"
#include "wire/address.h"
#include "wire/identity.h"

namespace pelx {

inline constexpr int32_t kTryPortSockets = 230;
inline constexpr int32_t kTryPortAddresses = 8;

}  // namespace pelx

enum TryPortResult : int32_t {
    TRY_PORT_OK = 0,
    TRY_PORT_ER_INVALID_ARG = -1001,  ///< Also a first address without a port, or another kind of NAT.
    TRY_PORT_ER_NOT_INITIALIZED = -1002,
    TRY_PORT_ER_ALREADY_INITIALIZED = -1003,
    TRY_PORT_ER_SOCKET_FAILED = -1004,
    TRY_PORT_ER_NO_NODE = -1005,
    TRY_PORT_ER_STILL_REFERENCED = -1006,  ///< Or not an extra socket at all.
    TRY_PORT_ER_NO_MEMORY = -1007,
};

/// One knock to send. A batch is a private list, so it is sent without the lock.
struct _TryPortInfo {
    char UID[20]{};
    bool is_device = false;
    ClientRandomID random_id;
    char remote_ip[46]{};
    sockaddr_in remote_sockaddr{};
    uint16_t remote_port = 0;  ///< Network order: the port to knock.
    uint16_t PELX_port = 0;
    pelx::ConnectionRef conn;  ///< None: the shared socket.
    _TryPortInfo* next = nullptr;
};
using TryPortInfo = _TryPortInfo;

struct _PELX_TryPortInterface;
using ITryPort = _PELX_TryPortInterface;

using TryPortRecvMessageCallback = void (*)(ITryPort* tryPort, TConnection* connection, const char* fromIP,
                                            uint16_t fromPort, char* message, int32_t size, void* userData);

struct _TryPortNode;

/// Appends the node's next targets to the batch, and moves the node on.
using TryPortBatchBuilder = int32_t (*)(ITryPort& tryPort, _TryPortNode& node, TryPortInfo*& batch);

/// One peer.
struct _TryPortNode {
    int32_t nID = 0;
    int32_t nTryCount = 0;  ///< Where the current round is: batches for own NAT 2, sockets for own NAT 3.
    sockaddr_in sTryAddr[pelx::kTryPortAddresses]{};  ///< Newest first, up to the first of address 0.
    int32_t nTryPort[pelx::kTryPortAddresses]{};      ///< Host order: the bases of the predictions.
    bool isDevice = false;
    char UID[20]{};
    uint32_t nMaxTryRounds = 0;
    ClientRandomID sRandomID;
    uint32_t nRound = 0;
    timeval tvStartTime{};  ///< When the node was made, or its last round ended.
    _TryPortNode* pNext = nullptr;
    uint16_t PELXPort = 0;
    TryPortBatchBuilder GetInfo = nullptr;
};

struct _TryPortList {
    _TryPortNode* pHead = nullptr;
    _TryPortNode* pTail = nullptr;
    _TryPortNode* pCurrent = nullptr;  ///< Whose turn is next.
    int32_t nCount = 0;
};

/// One run reference while a run uses the socket, and one for each session path on it.
struct _TryPortSocket {
    pelx::ConnectionRef pConn;
    int32_t nRefCount = 0;
};

struct _PELX_TryPortInterface {
    TConnectionManager* pConnMgr = nullptr;
    _TryPortList tryPortList;
    _TryPortSocket tryPortSkt[pelx::kTryPortSockets];
    int32_t tryPortNodeID = 0;
    bool isSocketOpened = false;  ///< For the current run.
    TryPortRecvMessageCallback recvCallback = nullptr;
};

PELX_BEGIN_EXPORTS

/// Lives as long as the process, since the receive thread may still read it while the process exits.
extern ITryPort& gITryPort;
extern bool gTryPortInitialized;
extern pelx::Mutex gTryPortLock;

int32_t PELX_TryPortInitialize(TConnectionManager* pConnMgr, TryPortRecvMessageCallback recvCallback);
int32_t PELX_TryPortGetInterface(ITryPort** tryPortInterface);

/// Destroys every extra socket. Holds no lock while the manager closes them.
int32_t PELX_TryPortDeInitialize();

/// natType is this node's own: 2 knocks around the peer's ports, 3 knocks from the extra sockets. A later
/// call for the same peer adds its new addresses and lengthens the node's life.
int32_t PELX_TryPortAddNode(ITryPort* tryPort, const ClientRandomID* randomId, bool isDevice,
                            uint32_t natType, const sockaddr_in* addresses, int32_t count, const char* UID,
                            uint16_t PELXPort);

/// The next node's batch (possibly empty), for the caller to free with PELX_TryPortReleaseTryInfoList.
int32_t PELX_TryPortGetNextTryInfoList(ITryPort* tryPort, TryPortInfo** batch);
int32_t PELX_TryPortReleaseTryInfoList(TryPortInfo* batch);

/// 0, also when no node has this random ID.
int32_t PELX_TryPortReleaseNode(ITryPort* tryPort, const ClientRandomID* randomId);
int32_t PELX_TryPortCleanAllNode(ITryPort* tryPort);

/// Keeps an extra socket for a session path, which then sends with the usual time-to-live. Does nothing for
/// another connection.
int32_t PELX_TryPortRefConnection(ITryPort* tryPort, TConnection* connection);

/// Gives back what PELX_TryPortRefConnection took. When nobody holds the socket any longer, destroyLater is 1
/// and the caller destroys it.
int32_t PELX_TryPortReleaseConnection(ITryPort* tryPort, TConnection* connection, int32_t* destroyLater);

/// Destroys every extra socket, whoever holds it.
int32_t PELX_TryPortReleaseAllConnection(ITryPort* tryPort);

/// Ends a run: the sockets that no session holds are destroyed.
int32_t PELX_TryPortReleaseUselessConnections(ITryPort* tryPort);

/// The receive callback of every extra socket. Runs on the receive thread.
void TryPortConnectionRecvCallback(TConnection* connection, const char* fromIP, uint16_t fromPort,
                                   char* message, int32_t size, void* userData);

PELX_END_EXPORTS

namespace pelx {

/// What the batch builders and the sockets share. The caller holds gTryPortLock.
int32_t openTryPortSockets(ITryPort& tryPort);
void emptySocketSlot(_TryPortSocket& slot, TConnectionManager* manager);

}  // namespace pelx
