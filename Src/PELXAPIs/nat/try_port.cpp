// The try-port interface and its list of peers, which the punch-to handler fills, the try-port task serves
// in turn, and the knock handlers and session release empty. Any thread, under gTryPortLock.
#include "nat/try_port.h"

#include <cstring>

#include "allocation.h"
#include "core/core_log.h"
#include "core/stamps.h"
#include "nat/try_port_batches.h"

using namespace pelx;

namespace {

/// Own NAT 2 sweeps three rounds around each port; own NAT 3 sends one round from every socket.
constexpr uint32_t kPortRestrictedRounds = 3;
constexpr uint32_t kSymmetricRounds = 1;

Immortal<ITryPort> gInterface;

/// The checks that every operation but the first makes, in this order.
int32_t checkUsable(const ITryPort* tryPort) {
    if (!gTryPortInitialized) return TRY_PORT_ER_NOT_INITIALIZED;
    return tryPort != nullptr ? TRY_PORT_OK : TRY_PORT_ER_INVALID_ARG;
}

bool holds(const _TryPortNode& node, const sockaddr_in& address) {
    for (const sockaddr_in& held : node.sTryAddr) {
        if (held.sin_addr.s_addr == 0) break;
        if (held.sin_addr.s_addr == address.sin_addr.s_addr && held.sin_port == address.sin_port) return true;
    }
    return false;
}

/// The newest address goes first; the oldest falls off.
void _update_try_port_addr(_TryPortNode& node, const sockaddr_in& address) {
    std::memmove(&node.sTryAddr[1], &node.sTryAddr[0], sizeof node.sTryAddr - sizeof node.sTryAddr[0]);
    std::memmove(&node.nTryPort[1], &node.nTryPort[0], sizeof node.nTryPort - sizeof node.nTryPort[0]);
    node.sTryAddr[0] = address;
    node.nTryPort[0] = ntohs(address.sin_port);
}

/// A UID needs no terminator, and a shorter one is padded with zeros.
struct Uid {
    explicit Uid(const char* text) { std::memcpy(bytes, text, strnlen(text, sizeof bytes)); }
    char bytes[20]{};
};

bool isPeer(const _TryPortNode& node, const ClientRandomID& id, const Uid& uid) {
    return RandomIDCompare(node.sRandomID, id) && std::memcmp(node.UID, uid.bytes, sizeof node.UID) == 0;
}

void extend(_TryPortNode& node, uint32_t natType, std::span<const sockaddr_in> addresses) {
    for (const sockaddr_in& address : addresses) {
        if (holds(node, address)) {
            LOG_D("Already have the addr[%s:%d] to try port", AddressText(address).c_str(),
                  ntohs(address.sin_port));
            continue;
        }
        _update_try_port_addr(node, address);
        node.nMaxTryRounds =
            node.nRound + (natType == NAT_SYMMETRIC ? kSymmetricRounds : kPortRestrictedRounds);
        LOG_D("Update try port address %s:%d", AddressText(address).c_str(), ntohs(address.sin_port));
    }
    // Every punch-to means the peer still tries, and a symmetric side's round is short.
    if (natType == NAT_SYMMETRIC) ++node.nMaxTryRounds;
}

/// True when another peer already knocks at one of the addresses.
bool knockedForOther(_TryPortNode& node, uint32_t natType, std::span<const sockaddr_in> addresses) {
    for (const sockaddr_in& address : addresses) {
        if (!holds(node, address)) continue;
        if (natType == NAT_SYMMETRIC) ++node.nMaxTryRounds;
        LOG_D("Already have the addr[%s:%d] to try port", AddressText(address).c_str(),
              ntohs(address.sin_port));
        return true;
    }
    return false;
}

int32_t appendNode(ITryPort& tryPort, const _TryPortNode& made) {
    _TryPortNode* node = create<_TryPortNode>(made);
    if (node == nullptr) return TRY_PORT_ER_NO_MEMORY;
    node->nID = tryPort.tryPortNodeID++;
    _TryPortList& list = tryPort.tryPortList;
    if (list.pTail != nullptr) {
        list.pTail->pNext = node;
    } else {
        list.pHead = node;
        list.pCurrent = node;
    }
    list.pTail = node;
    ++list.nCount;
    return TRY_PORT_OK;
}

_TryPortNode makeNode(const ClientRandomID& id, bool isDevice, uint32_t natType,
                      std::span<const sockaddr_in> addresses, const Uid& uid, uint16_t port) {
    _TryPortNode node{.isDevice = isDevice, .sRandomID = id, .tvStartTime = stampNow(), .PELXPort = port};
    std::memcpy(node.UID, uid.bytes, sizeof node.UID);
    for (size_t i = 0; i < addresses.size(); ++i) {
        LOG_D("Add try port address %s:%d", AddressText(addresses[i]).c_str(), ntohs(addresses[i].sin_port));
        node.sTryAddr[i] = addresses[i];
        node.nTryPort[i] = ntohs(addresses[i].sin_port);
    }
    const bool symmetric = natType == NAT_SYMMETRIC;
    node.nMaxTryRounds = symmetric ? kSymmetricRounds : kPortRestrictedRounds;
    node.GetInfo = symmetric ? _GetType3NodeTryInfo : _GetType2NodeTryInfo;
    return node;
}

/// Unlinks and frees the node; the turn passes to the one after it.
void removeNode(_TryPortList& list, _TryPortNode* node) {
    _TryPortNode* before = nullptr;
    for (_TryPortNode* walk = list.pHead; walk != node; walk = walk->pNext) before = walk;
    (before != nullptr ? before->pNext : list.pHead) = node->pNext;
    if (list.pTail == node) list.pTail = before;
    if (list.pCurrent == node) list.pCurrent = node->pNext != nullptr ? node->pNext : list.pHead;
    --list.nCount;
    destroy(node);
}

void cleanAllNodes(_TryPortList& list) {
    while (list.pHead != nullptr) removeNode(list, list.pHead);
}

}  // namespace

ITryPort& gITryPort = *gInterface;
bool gTryPortInitialized = false;
Mutex gTryPortLock;

int32_t PELX_TryPortInitialize(TConnectionManager* pConnMgr, TryPortRecvMessageCallback recvCallback) {
    const Lock lock(gTryPortLock);
    if (gTryPortInitialized) return TRY_PORT_ER_ALREADY_INITIALIZED;
    if (pConnMgr == nullptr) {
        LOG_E("[%s] NULL pConnMgr", __func__);
        return TRY_PORT_ER_INVALID_ARG;
    }
    if (recvCallback == nullptr) {
        LOG_E("[%s] NULL recvCallback", __func__);
        return TRY_PORT_ER_INVALID_ARG;
    }
    gITryPort = ITryPort();
    gITryPort.pConnMgr = pConnMgr;
    gITryPort.recvCallback = recvCallback;
    gTryPortInitialized = true;
    return TRY_PORT_OK;
}

int32_t PELX_TryPortGetInterface(ITryPort** tryPortInterface) {
    const Lock lock(gTryPortLock);
    if (!gTryPortInitialized) return TRY_PORT_ER_NOT_INITIALIZED;
    if (tryPortInterface == nullptr) {
        LOG_E("[%s] NULL tryPortInterface", __func__);
        return TRY_PORT_ER_INVALID_ARG;
    }
    *tryPortInterface = &gITryPort;
    return TRY_PORT_OK;
}

int32_t PELX_TryPortDeInitialize() {
    const Lock lock(gTryPortLock);
    if (!gTryPortInitialized) return TRY_PORT_ER_NOT_INITIALIZED;
    cleanAllNodes(gITryPort.tryPortList);
    for (_TryPortSocket& slot : gITryPort.tryPortSkt) emptySocketSlot(slot, gITryPort.pConnMgr);
    gITryPort = ITryPort();
    gTryPortInitialized = false;
    return TRY_PORT_OK;
}

int32_t PELX_TryPortAddNode(ITryPort* tryPort, const ClientRandomID* randomId, bool isDevice,
                            uint32_t natType, const sockaddr_in* addresses, int32_t count, const char* UID,
                            uint16_t PELXPort) {
    const Lock lock(gTryPortLock);
    if (const int32_t usable = checkUsable(tryPort); usable != TRY_PORT_OK) return usable;
    if (randomId == nullptr || addresses == nullptr || count < 1 || UID == nullptr ||
        addresses[0].sin_port == 0 || (natType != NAT_PORT_RESTRICTED && natType != NAT_SYMMETRIC)) {
        return TRY_PORT_ER_INVALID_ARG;
    }
    const std::span<const sockaddr_in> given(addresses, std::min<size_t>(count, kTryPortAddresses));
    const Uid uid(UID);
    if (natType == NAT_SYMMETRIC && openTryPortSockets(*tryPort) != TRY_PORT_OK)
        return TRY_PORT_ER_SOCKET_FAILED;

    for (_TryPortNode* node = tryPort->tryPortList.pHead; node != nullptr; node = node->pNext) {
        if (isPeer(*node, *randomId, uid)) {
            extend(*node, natType, given);
            return TRY_PORT_OK;
        }
        if (knockedForOther(*node, natType, given)) return TRY_PORT_OK;
    }
    return appendNode(*tryPort, makeNode(*randomId, isDevice, natType, given, uid, PELXPort));
}

int32_t PELX_TryPortGetNextTryInfoList(ITryPort* tryPort, TryPortInfo** batch) {
    const Lock lock(gTryPortLock);
    if (const int32_t usable = checkUsable(tryPort); usable != TRY_PORT_OK) return usable;
    if (batch == nullptr) return TRY_PORT_ER_INVALID_ARG;
    _TryPortList& list = tryPort->tryPortList;
    if (list.nCount == 0) {
        LOG_D("%s tryPortList->nCount = 0", __func__);
        return TRY_PORT_ER_NO_NODE;
    }
    _TryPortNode* served = list.pCurrent;
    if (served == nullptr) {
        LOG_E("%s tryPortList->pCurrent = NULL", __func__);
        return TRY_PORT_ER_INVALID_ARG;
    }
    TryPortInfo* built = nullptr;
    if (const int32_t result = served->GetInfo(*tryPort, *served, built); result != TRY_PORT_OK)
        return result;

    *batch = built;
    list.pCurrent = served->pNext != nullptr ? served->pNext : list.pHead;
    if (served->nRound >= served->nMaxTryRounds) {
        LOG_D("try port end! Round[%d/%d] ", served->nRound, served->nMaxTryRounds);
        const int32_t id = served->nID;
        removeNode(list, served);
        LOG_D("%s ID[%d] tryPortList->nCount[%d]", __func__, id, list.nCount);
    }
    return TRY_PORT_OK;
}

int32_t PELX_TryPortReleaseTryInfoList(TryPortInfo* batch) {
    if (batch == nullptr) return TRY_PORT_ER_INVALID_ARG;
    while (batch != nullptr) destroy(std::exchange(batch, batch->next));
    return TRY_PORT_OK;
}

int32_t PELX_TryPortReleaseNode(ITryPort* tryPort, const ClientRandomID* randomId) {
    const Lock lock(gTryPortLock);
    if (const int32_t usable = checkUsable(tryPort); usable != TRY_PORT_OK) return usable;
    if (randomId == nullptr) return TRY_PORT_ER_INVALID_ARG;
    _TryPortList& list = tryPort->tryPortList;
    for (_TryPortNode* node = list.pHead; node != nullptr; node = node->pNext) {
        if (!RandomIDCompare(node->sRandomID, *randomId)) continue;
        removeNode(list, node);
        LOG_D("%s ClientRandomID %u, PartialMACAddr %u", __func__, randomId->nRandomID,
              randomId->nPartialMACAddr);
        return TRY_PORT_OK;
    }
    LOG_D("%s can't find ClientRandomID %u, PartialMACAddr %u", __func__, randomId->nRandomID,
          randomId->nPartialMACAddr);
    return TRY_PORT_OK;
}

int32_t PELX_TryPortCleanAllNode(ITryPort* tryPort) {
    const Lock lock(gTryPortLock);
    if (const int32_t usable = checkUsable(tryPort); usable != TRY_PORT_OK) return usable;
    cleanAllNodes(tryPort->tryPortList);
    return TRY_PORT_OK;
}
