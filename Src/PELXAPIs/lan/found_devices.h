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
/// A blocking search runs.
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

/// Stores a device that answered from this address text and port in network order, unless it is there, the
/// search holds its most, or that address has filled its share.
void UpdateLanSearchInfoList(const char* UID, const char* ip, uint16_t port, const char* cszDeviceName);

/// Frees the background search. Not to be called under gDeviceSearchTaskLock.
void PELX_SearchDevice_Release();

PELX_END_EXPORTS

namespace pelx {

/// The most devices that one search keeps, whatever the length of the caller's array: a peer can make up any
/// number of UIDs, and every answer is handled on the thread that serves every session.
inline constexpr int32_t kMostFoundDevices = 1024;
/// The most of them that answered from one address: a recorder may answer for a few dozen cameras.
inline constexpr int32_t kMostFoundAtOneAddress = 64;
/// The background list's first capacity.
inline constexpr int32_t kFirstListCapacity = 10;

/// Starts the index of found devices anew, for a search that begins. Under gDeviceSearchTaskLock.
void forgetFoundDevices();

/// Whether a search of either kind runs, which keeps any other from starting: the two kinds share their
/// count and length, and the list's would let answers run past a blocking search's array. Under
/// gDeviceSearchTaskLock.
bool searchRuns();

}  // namespace pelx
