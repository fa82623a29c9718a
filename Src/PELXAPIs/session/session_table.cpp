#include "session/session_table.h"

#include "allocation.h"
#include "core/core_log.h"
#include "core/running.h"
#include "core/settings.h"
#include "handshake/try_port_task.h"
#include "session/read_queue.h"
#include "session/record_search.h"
#include "session/send_path.h"
#include "transport/sockets.h"

using namespace pelx;

namespace {

Immortal<SESSION_INFO> gDeviceRecord;
uint32_t gLastGeneration = 0;

uint32_t nextGeneration() {
    if (++gLastGeneration == 0) ++gLastGeneration;
    return gLastGeneration;
}

void logOccupied(const SESSION_INFO& session) {
    const int32_t sid = session.nSIDMapped;
    if (session.hasEnded()) {
        LOG_D("[__Get_Free_Session] SID[%d] Connected[%d] %s", sid, session.bReturnToUserConnected,
              session.bFlag == kSlotClosedByRemote ? "remote close  " : "alive timeout");
    } else {
        LOG_D("[__Get_Free_Session] SID[%d] %s", sid,
              session.bFlag == kSlotConnected ? "connected" : "occupied");
    }
}

void retireOwnConnections(SESSION_INFO& session) {
    for (ConnectionRef& master : session.TcpMasterConn) retireConnection(master);
    for (SERVER_INFO& server : session.tServerInfo) retireConnection(server.pConn);
}

// A slot is built when it is first taken or named, so that a table sized for many sessions costs only the
// pages of those that ever ran. The built slots are always the lowest ones, as slots are taken from the
// bottom; a slot not yet built is free. Readers without the session lock see the count only after the slots
// that it covers, and a slot, once built, stays until the table goes.
std::atomic<size_t> gSlotsBuilt{0};
size_t gSlotCount = 0;
Mutex gSlotBuildLock;  // a leaf: nothing is taken under it

/// Builds every slot below `count`; the slots built afterwards.
size_t buildSlotsBelow(size_t count) {
    const Lock lock(gSlotBuildLock);
    size_t built = gSlotsBuilt.load(std::memory_order_relaxed);
    for (; built < count && built < gSlotCount; ++built) {
        new (&gSessionInfo[built]) SESSION_INFO();
        gSlotsBuilt.store(built + 1, std::memory_order_release);
    }
    return built;
}

/// The lowest free slot, built when all built ones are in use; null when the table is full.
/// Its caller holds gSessionLock, so that slots built meanwhile by a lookup are still free.
SESSION_INFO* lowestFreeSlot() {
    const std::span<SESSION_INFO> built = sessions();
    for (SESSION_INFO& session : built) {
        if (session.bFlag == kSlotFree) return &session;
        logOccupied(session);
    }
    return buildSlotsBelow(built.size() + 1) > built.size() ? &gSessionInfo[built.size()] : nullptr;
}

}  // namespace

std::atomic<int32_t> gSessionNum{kDefaultSessions};
SESSION_INFO* gSessionInfo = nullptr;
SESSION_INFO& gDeviceSessionInfo = *gDeviceRecord;

SESSION_INFO* __Get_Free_Session() {
    const Lock lock(gSessionLock);
    SESSION_INFO* session = lowestFreeSlot();
    if (session == nullptr) return nullptr;
    InitSessionInfo(*session);
    session->nSIDMapped = static_cast<int32_t>(session - gSessionInfo);
    return session;
}

bool __IsExceedSession() {
    if (firstFreeRecord(sessions()) != nullptr || sessions().size() < gSlotCount) return false;
    LOG_D("[%s] exceed max session[%d]", __func__, gSessionNum.load());
    return true;
}

void InitSessionInfo(SESSION_INFO& session) {
    const Lock lock(gSessionLock);
    session = SESSION_INFO();
    session.channels[0].ChON_OFF = true;
    session.generation = nextGeneration();
    session.bFlag = kSlotConnecting;
}

void _ReleaseSession(SESSION_INFO& session) {
    const ControlLock lock;
    const int32_t sid = session.nSIDMapped;
    SessionTaskCleanAllNodes(session.sTaskList);
    // Whatever the state: data can overtake the end of a handshake.
    _ReleaseSessionReadBuf(session);
    PELX_TryPortReleaseNode(gTryPortInterface, &session.sClientRandomID);
    releaseDirectPaths(session);
    retireOwnConnections(session);
    session = SESSION_INFO();

    if (sid >= 0) wakeReaders(sid);
    gProgress.notify();
}

void _ReleaseSessionWithSID(int32_t SID) {
    if (SESSION_INFO* session = sessionAt(SID)) _ReleaseSession(*session);
}

void __Update_HeaderPacketCount_In_Session(SESSION_INFO& session, uint16_t packetCount, uint8_t ChID) {
    session.channels[ChID].HeaderPacketCount = static_cast<uint16_t>(packetCount + 1);
}

int32_t PELX_Get_SessionID() {
    const CoreCall call;
    if (!call) return PELX_ER_NOT_INITIALIZED;
    const Lock lock(gSessionLock);
    const SESSION_INFO* session = __Get_Free_Session();
    return session != nullptr ? session->nSIDMapped : PELX_ER_EXCEED_MAX_SESSION;
}

int32_t PELX_GetAuthenticationType(int32_t SID) {
    const CoreCall call;
    if (!call) return PELX_ER_NOT_INITIALIZED;
    const Lock lock(gSessionLock);
    if (const int32_t status = PELX_Check_Session_Status(SID); status != PELX_ER_NoERROR) return status;
    const SESSION_INFO& session = gSessionInfo[SID];
    return session.isDevice() ? device_auth_type.load() : session.device_auth_type;
}

namespace pelx {

std::span<SESSION_INFO> sessions() {
    return {gSessionInfo, gSessionInfo != nullptr ? gSlotsBuilt.load(std::memory_order_acquire) : 0};
}

SESSION_INFO* sessionAt(int32_t sid) {
    if (gSessionInfo == nullptr || sid < 0 || static_cast<size_t>(sid) >= gSlotCount) return nullptr;
    const auto slot = static_cast<size_t>(sid);
    if (slot >= gSlotsBuilt.load(std::memory_order_acquire)) buildSlotsBelow(slot + 1);
    return &gSessionInfo[slot];
}

bool createSessionTable() {
    LOG_D("Session Info size = %lu, number of session = %d", sizeof(SESSION_INFO), gSessionNum.load());
    const Lock lock(gSessionLock);
    const auto count = static_cast<size_t>(gSessionNum);
    // Not built here: the allocator's fresh pages stay untouched until a slot is.
    gSessionInfo = count <= INT32_MAX / sizeof(SESSION_INFO)
                       ? static_cast<SESSION_INFO*>(allocate(count * sizeof(SESSION_INFO)))
                       : nullptr;
    gSlotCount = gSessionInfo != nullptr ? count : 0;
    gSlotsBuilt = 0;
    if (gSessionInfo == nullptr) LOG_E("PELX_Initialize2 malloc err");
    return gSessionInfo != nullptr;
}

void releaseAllSessions() {
    const ControlLock lock;
    _ReleaseSession(gDeviceSessionInfo);
    for (SESSION_INFO& session : sessions()) _ReleaseSession(session);
}

void destroySessionTable() {
    const ControlLock lock;
    releaseAllSessions();
    destroyTable(gSessionInfo, sessions().size());
    gSessionInfo = nullptr;
    gSlotCount = 0;
    gSlotsBuilt = 0;
}

}  // namespace pelx
