// Builds the batches of targets for the try-port task, on "pelx_taskmgr" under gTryPortLock.
//
// A symmetric NAT gives every new destination a new public port. The port-restricted side cannot know
// which, so it knocks at ports on both sides of those that the servers saw, ever further out, and at a
// random one every third batch. Meanwhile the symmetric side knocks the peer from many sockets of its own, so
// that its NAT holds many mappings towards the peer: each knock of the other side that lands on one of them
// gets through, and its answer opens the path.
#include "nat/try_port_batches.h"

#include <cstring>

#include "allocation.h"
#include "core/core_log.h"
#include "core/stamps.h"

using namespace pelx;

namespace {

constexpr int32_t kLargestStep = 342;
constexpr int32_t kLowestBase = 1024 + kLargestStep;
constexpr int32_t kHighestBase = 65535 - kLargestStep;
constexpr int32_t kBatchesPerRound = 1024;
constexpr int32_t kPatterns = 3;  ///< above the base, below it, random
constexpr uint16_t kHighestReservedPort = 1024;
constexpr uint32_t kSymmetricPauseSeconds = 5;

/// What a symmetric side's knocks need to leave its own NAT; its peer's knocks do the rest.
constexpr uint8_t kMappingTimeToLive = 12;

std::span<const sockaddr_in> addressesOf(const _TryPortNode& node) {
    size_t count = 0;
    while (count < std::size(node.sTryAddr) && node.sTryAddr[count].sin_addr.s_addr != 0) ++count;
    return {node.sTryAddr, count};
}

uint16_t randomPortAbove(uint16_t floor) {
    uint16_t port = 0;
    do port = _try_port_rand();
    while (port <= floor);
    return port;
}

/// Prepends a target, so that a failure frees what was built.
bool addTarget(TryPortInfo*& batch, const _TryPortNode& node, const sockaddr_in& address, uint16_t hostPort,
               TConnection* connection) {
    TryPortInfo* target = create<TryPortInfo>();
    if (target == nullptr) {
        PELX_TryPortReleaseTryInfoList(std::exchange(batch, nullptr));
        return false;
    }
    std::memcpy(target->UID, node.UID, sizeof target->UID);
    target->is_device = node.isDevice;
    target->random_id = node.sRandomID;
    const AddressText text(address);
    std::memcpy(target->remote_ip, text.c_str(), strnlen(text.c_str(), sizeof target->remote_ip - 1));
    target->remote_sockaddr = address;
    target->remote_port = htons(hostPort);
    target->PELX_port = node.PELXPort;
    target->conn = connection;
    target->next = std::exchange(batch, target);
    return true;
}

void startNextRound(_TryPortNode& node) {
    node.nTryCount = 0;
    // Rounds 1 to 3 sweep around the ports that the servers saw; a node that a later punch-to kept alive
    // goes on around a random port and the seen ones by turns.
    const bool fromSeenPorts = node.nRound < 2 || node.nRound % 2 == 1;
    for (size_t i = 0; i < std::size(node.nTryPort); ++i) {
        node.nTryPort[i] =
            fromSeenPorts ? ntohs(node.sTryAddr[i].sin_port) : randomPortAbove(kHighestReservedPort);
    }
    ++node.nRound;
}

bool pauseIsOver(const _TryPortNode& node) {
    // Whole seconds of the wall clock, compared unsigned, so that a clock set back ends the pause too.
    const auto passed = static_cast<uint32_t>(stampNow().tv_sec - node.tvStartTime.tv_sec);
    return node.nRound == 0 || passed >= kSymmetricPauseSeconds;
}

/// A session's packets need the usual time-to-live, so a socket that carries one keeps it.
bool carriesSession(const ITryPort& tryPort, const _TryPortSocket& slot) {
    return slot.nRefCount > (tryPort.isSocketOpened ? 1 : 0);
}

}  // namespace

uint16_t _try_port_rand() {
    return static_cast<uint16_t>(static_cast<uint64_t>(qova_platform_rand()) * 65535U / 2147483647U);
}

uint16_t _get_try_port(int32_t base, int32_t tryCount) {
    base = std::clamp(base, kLowestBase, kHighestBase);
    const int32_t step = tryCount / kPatterns + 1;
    switch (tryCount % kPatterns) {
        case 0:
            return static_cast<uint16_t>(base + step);
        case 1:
            return static_cast<uint16_t>(base - step);
        default:
            return randomPortAbove(kHighestReservedPort);
    }
}

int32_t _GetType2NodeTryInfo(ITryPort& /*tryPort*/, _TryPortNode& node, TryPortInfo*& batch) {
    const std::span<const sockaddr_in> addresses = addressesOf(node);
    for (size_t i = 0; i < addresses.size(); ++i) {
        const uint16_t port = _get_try_port(node.nTryPort[i], node.nTryCount);
        if (!addTarget(batch, node, addresses[i], port, nullptr)) return TRY_PORT_ER_NO_MEMORY;
    }
    if (++node.nTryCount == kBatchesPerRound) startNextRound(node);
    return TRY_PORT_OK;
}

int32_t _GetType3NodeTryInfo(ITryPort& tryPort, _TryPortNode& node, TryPortInfo*& batch) {
    if (!pauseIsOver(node)) return TRY_PORT_OK;
    const _TryPortSocket& slot = tryPort.tryPortSkt[node.nTryCount];
    if (slot.pConn != nullptr) {
        if (!carriesSession(tryPort, slot)) conn::changeDistance(slot.pConn, kMappingTimeToLive);
        for (const sockaddr_in& address : addressesOf(node)) {
            LOG_V("%s index:%d, to IP:Port=%s:%d", __func__, node.nTryCount, AddressText(address).c_str(),
                  ntohs(address.sin_port));
            if (!addTarget(batch, node, address, ntohs(address.sin_port), slot.pConn))
                return TRY_PORT_ER_NO_MEMORY;
        }
    }
    if (++node.nTryCount == kTryPortSockets) {
        node.nTryCount = 0;
        ++node.nRound;
        node.tvStartTime = stampNow();
    }
    return TRY_PORT_OK;
}
