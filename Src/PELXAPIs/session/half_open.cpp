#include "session/half_open.h"

#include "allocation.h"
#include "core/core_log.h"
#include "session/record_search.h"

using namespace pelx;

std::atomic<int32_t> gPreSessionNum{kDefaultSessions + kSpareHalfOpenRecords};
PRE_SESSION_INFO* gPreSessionInfo = nullptr;

namespace {

constexpr TaskPlan kRecycling{SESSION_TASK_DEVICE_SESSION_RECYCLE, 10'000, 60'000};

void recycle(PRE_SESSION_INFO& record) {
    if (record.sessionType == kHalfOpenRecord) {
        LOG_D("Device session time out. Recycling the preSession.");
        _ReleasePreSession(record);
    } else {
        LOG_D("Device session time out. Recycling the Session.");
        _ReleaseSession(static_cast<SESSION_INFO&>(record));
    }
}

TaskVerdict deviceSessionRecyclingTask(PRE_SESSION_INFO& record, Tick tick) {
    if (record.bFlag == kSlotConnected) {
        LOG_D("Device session is connected. Delecting the recycling task.");
        return TaskVerdict::kDone;
    }
    if (tick.last && record.bFlag == kSlotConnecting && record.isDevice()) recycle(record);
    return TaskVerdict::kGoOn;
}

}  // namespace

PRE_SESSION_INFO* __Get_Free_PreSession() {
    PRE_SESSION_INFO* record = firstFreeRecord(halfOpenRecords());
    if (record == nullptr) return nullptr;

    // Not for a full table: each packet of a flood would then cost a line for every record.
    for (int32_t index = 0; index < record - gPreSessionInfo; ++index) {
        LOG_D("[__Get_Free_PreSession] SID[%d] occupied", index);
    }
    InitPreSessionInfo(*record);
    return record;
}

void InitPreSessionInfo(PRE_SESSION_INFO& record) {
    record = {};
    record.sessionType = kHalfOpenRecord;
    record.bFlag = kSlotConnecting;
}

void _ReleasePreSession(PRE_SESSION_INFO& record) {
    SessionTaskCleanAllNodes(record.sTaskList);
    record = {};
}

PRE_SESSION_INFO* __Search_PreSessionByClientRandomID(const ClientRandomID& id, SEARCH_SESSION_TYPE type) {
    return recordWithRandomId(halfOpenRecords(), id, type);
}

int32_t creatingDeviceSessionRecycling(PRE_SESSION_INFO& record) {
    LOG_D("Creating a device session recycling Task!");
    if (startSessionTask<deviceSessionRecyclingTask>(record, kRecycling)) return PELX_ER_NoERROR;
    LOG_FAILED_CALL(-TERROR_ENORESOURCE);
    return PELX_ER_CONNECTION_MANAGER_FAILED;
}

namespace pelx {

std::span<PRE_SESSION_INFO> halfOpenRecords() {
    return {gPreSessionInfo, gPreSessionInfo != nullptr ? static_cast<size_t>(gPreSessionNum) : 0};
}

TakenHalfOpen takeHalfOpen(const ClientRandomID& id) {
    PRE_SESSION_INFO* record = __Get_Free_PreSession();
    if (record == nullptr) return {.record = nullptr, .tableFull = true};

    record->character = CHARA_PELX_DEVICE;
    record->sClientRandomID = id;
    if (creatingDeviceSessionRecycling(*record) != PELX_ER_NoERROR) {
        _ReleasePreSession(*record);
        return {.record = nullptr, .tableFull = false};
    }
    return {.record = record, .tableFull = false};
}

SESSION_INFO* promoteHalfOpen(PRE_SESSION_INFO& record) {
    SESSION_INFO* session = __Get_Free_Session();
    if (session == nullptr) return nullptr;

    // The tasks cannot move along, since their argument is the record.
    SessionTaskCleanAllNodes(record.sTaskList);
    session->sConnectInfo() = record;
    session->sessionType = kTableRecord;
    _ReleasePreSession(record);
    return session;
}

bool createHalfOpenTable() {
    LOG_D("PreSession Info size = %lu, number of preSession = %d", sizeof(PRE_SESSION_INFO),
          gPreSessionNum.load());
    const Lock lock(gSessionLock);
    gPreSessionInfo = createTable<PRE_SESSION_INFO>(static_cast<size_t>(gPreSessionNum));
    if (gPreSessionInfo == nullptr) LOG_E("PELX_Initialize2 malloc gPreSessionInfo err");
    return gPreSessionInfo != nullptr;
}

void destroyHalfOpenTable() {
    const ControlLock lock;
    for (PRE_SESSION_INFO& record : halfOpenRecords()) _ReleasePreSession(record);
    destroyTable(gPreSessionInfo, halfOpenRecords().size());
    gPreSessionInfo = nullptr;
}

}  // namespace pelx
