// The three searches that block their caller, who sends from its own thread while the receive thread stores
// the answers in the caller's array.
#include <algorithm>
#include <utility>

#include "allocation.h"
#include "core/core_log.h"
#include "core/locks.h"
#include "core/running.h"
#include "lan/found_devices.h"
#include "lan/lan_requests.h"
#include "transport/sockets.h"
#include "wire/address.h"

using namespace pelx;

namespace {

constexpr int32_t kCycleMs = 50;

/// The array that the answers go to while the search runs.
struct Results {
    st_LanSearchInfo* info = nullptr;
    st_LanSearchInfo2* info2 = nullptr;
    int32_t length = 0;
};

/// Takes the search state over for this search, or refuses when another search holds it; one step under the
/// lock, so that two callers cannot both take it. 0, or the result of the search.
int32_t claim(const Results& results) {
    const Lock lock(gDeviceSearchTaskLock);
    if (searchRuns()) {
        LOG_W("Already in searching status");
        return PELX_ER_SEARCH_ALREADY_STARTED;
    }
    if (const int32_t error = PELX_OpenUDP_P2PSocket(); error < 0) return error;

    // What an expired background search left is no longer handed out, and it would share the count.
    qova_platform_free(std::exchange(gSearchDeviceInfo, nullptr));
    // Only a search that runs clears its array: a refused one leaves it as it was.
    if (results.info != nullptr) std::fill_n(results.info, results.length, st_LanSearchInfo{});
    if (results.info2 != nullptr) std::fill_n(results.info2, results.length, st_LanSearchInfo2{});
    gLanSearchInfo = results.info;
    gLanSearchInfo2 = results.info2;
    gMaxSearchInfoArrayLen = results.length;
    gLanDeviceNum = 0;
    forgetFoundDevices();
    gbSearchAll = true;
    gbOnlyDoSearchDevice = true;
    return PELX_ER_NoERROR;
}

/// After this, no answer writes to the caller's array.
int32_t close() {
    const Lock lock(gDeviceSearchTaskLock);
    const int32_t found = gLanDeviceNum;
    gbSearchAll = false;
    gbOnlyDoSearchDevice = false;
    gLanDeviceNum = 0;
    gMaxSearchInfoArrayLen = 0;
    gLanSearchInfo = nullptr;
    gLanSearchInfo2 = nullptr;
    return found;
}

/// False when the core stops meanwhile, which ends the search early.
bool pause(int32_t ms) {
    return !gProgress.waitUntil(Deadline::afterMs(ms), [] { return !coreRunning(); });
}

/// Every device in its own cycle, and all of them every sixteenth.
void searchInTurns(int32_t waitMs) {
    // Rounded up, with no overflow for the longest wait.
    const int32_t cycles = waitMs / kCycleMs + (waitMs % kCycleMs != 0 ? 1 : 0);
    for (int32_t cycle = 0; cycle < cycles; ++cycle) {
        _PELX_Send_Search(findForCycle(static_cast<uint32_t>(cycle)));
        if (!pause(kCycleMs)) return;
    }
}

void searchAllAtOnce(int32_t waitMs, int32_t intervalMs) {
    for (int32_t remainingMs = waitMs; remainingMs > 0; remainingMs -= intervalMs) {
        _PELX_Send_Search({.searchAll = true});
        if (!pause(intervalMs)) return;
    }
}

template <class Send>
int32_t search(const Results& results, int32_t waitMs, Send send) {
    if (results.length <= 0 || waitMs <= 0) return PELX_ER_INVALID_ARG;
    const CoreCall call;
    if (!call) {
        LOG_NOT_INITIALIZED("PELX_Connect");
        return PELX_ER_NOT_INITIALIZED;
    }
    if (const int32_t error = claim(results); error != PELX_ER_NoERROR) return error;
    send();
    return close();
}

}  // namespace

int32_t PELX_Lan_Search(st_LanSearchInfo* psLanSearchInfo, int32_t nArrayLen, int32_t nWaitTimeMs) {
    if (psLanSearchInfo == nullptr) return PELX_ER_INVALID_ARG;
    const int32_t found = search({.info = psLanSearchInfo, .length = nArrayLen}, nWaitTimeMs,
                                 [=] { searchInTurns(nWaitTimeMs); });
    for (int32_t index = 0; index < found; ++index) pelx_convert_to_IPv4_addr(psLanSearchInfo[index].IP);
    return found;
}

int32_t PELX_Lan_Search2(st_LanSearchInfo2* psLanSearchInfo2, int32_t nArrayLen, int32_t nWaitTimeMs) {
    if (psLanSearchInfo2 == nullptr) return PELX_ER_INVALID_ARG;
    return search({.info2 = psLanSearchInfo2, .length = nArrayLen}, nWaitTimeMs,
                  [=] { searchInTurns(nWaitTimeMs); });
}

int32_t PELX_Lan_Search2_Ex(st_LanSearchInfo2* psLanSearchInfo2, int32_t nArrayLen, int32_t nWaitTimeMs,
                            int32_t nSendIntervalMs) {
    if (psLanSearchInfo2 == nullptr || nSendIntervalMs <= 0) return PELX_ER_INVALID_ARG;
    return search({.info2 = psLanSearchInfo2, .length = nArrayLen}, nWaitTimeMs,
                  [=] { searchAllAtOnce(nWaitTimeMs, nSendIntervalMs); });
}
