// What the running search has found: the caller's array of a blocking search, or the list of the background
// search. The receive thread stores answers into it, under gDeviceSearchTaskLock.
#pragma once

#include <atomic>

#include "pelx/core/lan_search.h"
#include "qova_taskmng.h"
#include "sync.h"

PELX_BEGIN_EXPORTS

/// Guards everything below. The task lock comes before it, so no task is created or deleted under it.
extern pelx::Mutex gDeviceSearchTaskLock;

/// The array of the blocking search that runs, of one of the two kinds, or null.
extern st_LanSearchInfo* gLanSearchInfo;
extern st_LanSearchInfo2* gLanSearchInfo2;
/// A blocking search runs: answers are only collected.
extern std::atomic<bool> gbOnlyDoSearchDevice;
/// Answers may be stored in the blocking search's array.
extern bool gbSearchAll;

/// The background search's list, or null; it stays after the search has expired, until a result call.
extern st_SearchDeviceInfo* gSearchDeviceInfo;
/// The background search runs.
extern bool gbSearchDeviceInfo;
extern qova_task_t gSearchDeviceTask;
extern uint32_t gSearchDeviceSendCount;
extern uint16_t gSearchDevicePELXPort;

/// The length of the array, or the capacity of the list; and how many devices it holds.
extern int32_t gMaxSearchInfoArrayLen;
extern int32_t gLanDeviceNum;

/// Stores a device that answered from this address text and port in network order, unless it is there.
void UpdateLanSearchInfoList(const char* UID, const char* ip, uint16_t port, const char* cszDeviceName);

/// Frees the background search. Not to be called under gDeviceSearchTaskLock.
void PELX_SearchDevice_Release();

PELX_END_EXPORTS

namespace pelx {

/// Whether a search of either kind runs, which keeps any other from starting: the two kinds share their
/// count and length, and the list's would let answers run past a blocking search's array. Under
/// gDeviceSearchTaskLock.
bool searchRuns();

}  // namespace pelx
