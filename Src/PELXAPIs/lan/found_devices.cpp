#include "lan/found_devices.h"

#include <netinet/in.h>

#include <algorithm>
#include <cstring>
#include <string_view>

#include "allocation.h"
#include "bytes.h"
#include "core/core_log.h"

using namespace pelx;

Mutex gDeviceSearchTaskLock;
st_LanSearchInfo* gLanSearchInfo = nullptr;
st_LanSearchInfo2* gLanSearchInfo2 = nullptr;
std::atomic<bool> gbOnlyDoSearchDevice{false};
bool gbSearchAll = false;
st_SearchDeviceInfo* gSearchDeviceInfo = nullptr;
bool gbSearchDeviceInfo = false;
qova_task_t gSearchDeviceTask = nullptr;
uint32_t gSearchDeviceSendCount = 0;
uint16_t gSearchDevicePELXPort = 0;
int32_t gMaxSearchInfoArrayLen = 0;
int32_t gLanDeviceNum = 0;

namespace {

constexpr int32_t kListGrowth = 10;

/// What an answer gave; the texts are cut to their fields when stored.
struct Found {
    std::string_view uid;
    std::string_view ip;
    uint16_t hostPort;
    std::string_view name;
};

template <class Entry>
bool isStored(const Entry* entries, const Found& found) {
    return std::any_of(entries, entries + gLanDeviceNum, [&](const Entry& entry) {
        return textOf(entry.UID) == found.uid.substr(0, PELX_UID_LENGTH) &&
               textOf(entry.IP) == found.ip.substr(0, sizeof entry.IP - 1) && entry.port == found.hostPort;
    });
}

template <class Entry>
void fill(Entry& entry, const Found& found) {
    copyText(entry.UID, found.uid);
    copyText(entry.IP, found.ip);
    entry.port = found.hostPort;
}

bool storeInArray(const Found& found) {
    if (!gbSearchAll || gLanDeviceNum >= gMaxSearchInfoArrayLen) return false;
    if (gLanSearchInfo != nullptr) {
        if (isStored(gLanSearchInfo, found)) return false;
        fill(gLanSearchInfo[gLanDeviceNum], found);
    } else {
        if (isStored(gLanSearchInfo2, found)) return false;
        st_LanSearchInfo2& entry = gLanSearchInfo2[gLanDeviceNum];
        fill(entry, found);
        copyText(entry.DeviceName, found.name);
    }
    return true;
}

/// A device that answers is kept even when memory runs short for the ones after it.
bool makeRoom() {
    if (gLanDeviceNum < gMaxSearchInfoArrayLen) return true;
    const int32_t capacity = gMaxSearchInfoArrayLen + kListGrowth;
    Block<st_SearchDeviceInfo> larger = makeBlock<st_SearchDeviceInfo>(static_cast<size_t>(capacity));
    if (larger == nullptr) {
        LOG_E("[UpdateLanSearchInfoList] Out of memory");
        return false;
    }
    std::copy_n(gSearchDeviceInfo, gLanDeviceNum, larger.get());
    qova_platform_free(std::exchange(gSearchDeviceInfo, larger.release()));
    gMaxSearchInfoArrayLen = capacity;
    return true;
}

bool storeInList(const Found& found) {
    if (!makeRoom() || isStored(gSearchDeviceInfo, found)) return false;
    st_SearchDeviceInfo& entry = gSearchDeviceInfo[gLanDeviceNum];
    fill(entry, found);
    copyText(entry.DeviceName, found.name);
    entry.nNew = 1;
    return true;
}

}  // namespace

bool pelx::searchRuns() {
    return gbSearchDeviceInfo || gLanSearchInfo != nullptr || gLanSearchInfo2 != nullptr;
}

void UpdateLanSearchInfoList(const char* UID, const char* ip, uint16_t port, const char* cszDeviceName) {
    const Found found{{UID, strnlen(UID, PELX_UID_LENGTH)}, ip, ntohs(port), cszDeviceName};
    const Lock lock(gDeviceSearchTaskLock);
    bool stored = false;
    if (gLanSearchInfo != nullptr || gLanSearchInfo2 != nullptr) {
        stored = storeInArray(found);
    } else if (gSearchDeviceInfo != nullptr) {
        stored = storeInList(found);
    }
    if (stored) ++gLanDeviceNum;
}
