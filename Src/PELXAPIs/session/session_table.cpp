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

}  // namespace

std::atomic<int32_t> gSessionNum{kDefaultSessions};
SESSION_INFO* gSessionInfo = nullptr;
SESSION_INFO& gDeviceSessionInfo = *gDeviceRecord;

SESSION_INFO* __Get_Free_Session() {
    const Lock lock(gSessionLock);
    for (SESSION_INFO& session : sessions()) {
        if (session.bFlag == kSlotFree) {
            InitSessionInfo(session);
            session.nSIDMapped = static_cast<int32_t>(&session - gSessionInfo);
            return &session;
        }
        logOccupied(session);
    }
    return nullptr;
}

bool __IsExceedSession() {
    if (firstFreeRecord(sessions()) != nullptr) return false;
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
    return {gSessionInfo, gSessionInfo != nullptr ? static_cast<size_t>(gSessionNum) : 0};
}

SESSION_INFO* sessionAt(int32_t sid) {
    return sid >= 0 && static_cast<size_t>(sid) < sessions().size() ? &gSessionInfo[sid] : nullptr;
}

bool createSessionTable() {
    LOG_D("Session Info size = %lu, number of session = %d", sizeof(SESSION_INFO), gSessionNum.load());
    const Lock lock(gSessionLock);
    gSessionInfo = createTable<SESSION_INFO>(static_cast<size_t>(gSessionNum));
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
}

}  // namespace pelx
