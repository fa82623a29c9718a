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

/// Twice the most devices, so that a search for a free slot or a known device ends after a few steps.
constexpr size_t kIndexSlots = 2 * static_cast<size_t>(kMostFoundDevices);
static_assert((kIndexSlots & (kIndexSlots - 1)) == 0, "the index masks its hash");

/// What an answer gave; the texts are cut to their fields when stored.
struct Found {
    std::string_view uid;
    std::string_view ip;
    uint16_t hostPort;
    std::string_view name;
};

/// The devices stored so far, as the index of each entry plus one (0 for a free slot), found by a hash of
/// what tells them apart; and for each address the first entry that it answered from and how many.
struct AddressSlot {
    int32_t entryPlusOne;
    int32_t devices;
};
uint32_t gDeviceSlots[kIndexSlots];
AddressSlot gAddressSlots[kIndexSlots];

/// FNV-1a, which spreads texts that differ in one character well enough for a table this small.
uint64_t hashOf(std::string_view text, uint64_t hash = 0xcbf29ce484222325) {
    for (const char c : text) hash = (hash ^ static_cast<uint8_t>(c)) * 0x100000001b3;
    return hash;
}

/// The texts as the entry would hold them.
template <class Entry>
Found cutFor(const Found& found) {
    return {found.uid.substr(0, PELX_UID_LENGTH), found.ip.substr(0, sizeof Entry::IP - 1), found.hostPort,
            found.name};
}

template <class Entry>
bool sameDevice(const Entry& entry, const Found& found) {
    return textOf(entry.UID) == found.uid && textOf(entry.IP) == found.ip && entry.port == found.hostPort;
}

/// The slot that holds this device, or the free one where it belongs.
template <class Entry>
uint32_t& deviceSlot(const Entry* entries, const Found& found) {
    size_t slot = hashOf(found.ip, hashOf(found.uid) ^ found.hostPort);
    for (;; ++slot) {
        uint32_t& held = gDeviceSlots[slot % kIndexSlots];
        if (held == 0 || sameDevice(entries[held - 1], found)) return held;
    }
}

template <class Entry>
AddressSlot& addressSlot(const Entry* entries, const Found& found) {
    size_t slot = hashOf(found.ip);
    for (;; ++slot) {
        AddressSlot& held = gAddressSlots[slot % kIndexSlots];
        if (held.entryPlusOne == 0 || textOf(entries[held.entryPlusOne - 1].IP) == found.ip) return held;
    }
}

template <class Entry>
void fill(Entry& entry, const Found& found) {
    copyText(entry.UID, found.uid);
    copyText(entry.IP, found.ip);
    entry.port = found.hostPort;
    if constexpr (requires { entry.DeviceName; }) copyText(entry.DeviceName, found.name);
    if constexpr (requires { entry.nNew; }) entry.nNew = 1;
}

/// Makes room in the background list, which doubles when full. A device that answers is kept even when memory
/// runs short for the ones after it.
bool makeRoom() {
    if (gLanDeviceNum < gMaxSearchInfoArrayLen) return true;
    const int32_t capacity =
        std::min(std::max(2 * gMaxSearchInfoArrayLen, kFirstListCapacity), kMostFoundDevices);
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

/// Whatever answers, the entries of the devices that came first stay, and one address fills no more than its
/// share, so that made-up UIDs of one peer leave room for the real devices beside it.
template <class Entry>
bool store(Entry*& entries, int32_t length, const Found& answered, bool growing) {
    const Found found = cutFor<Entry>(answered);
    if (gLanDeviceNum >= std::min(length, kMostFoundDevices)) return false;
    uint32_t& device = deviceSlot(entries, found);
    AddressSlot& address = addressSlot(entries, found);
    if (device != 0 || address.devices >= kMostFoundAtOneAddress) return false;
    // The slots name entries by index, so a list that moves keeps them.
    if (growing && !makeRoom()) return false;
    fill(entries[gLanDeviceNum], found);
    device = static_cast<uint32_t>(gLanDeviceNum) + 1;
    if (address.entryPlusOne == 0) address.entryPlusOne = gLanDeviceNum + 1;
    ++address.devices;
    return true;
}

}  // namespace

void pelx::forgetFoundDevices() {
    std::fill(std::begin(gDeviceSlots), std::end(gDeviceSlots), 0U);
    std::fill(std::begin(gAddressSlots), std::end(gAddressSlots), AddressSlot{});
}

bool pelx::searchRuns() {
    return gbSearchDeviceInfo || gLanSearchInfo != nullptr || gLanSearchInfo2 != nullptr;
}

void UpdateLanSearchInfoList(const char* UID, const char* ip, uint16_t port, const char* cszDeviceName) {
    const Found found{{UID, strnlen(UID, PELX_UID_LENGTH)}, ip, ntohs(port), cszDeviceName};
    const Lock lock(gDeviceSearchTaskLock);
    bool stored = false;
    if (gLanSearchInfo != nullptr) {
        stored = gbSearchAll && store(gLanSearchInfo, gMaxSearchInfoArrayLen, found, false);
    } else if (gLanSearchInfo2 != nullptr) {
        stored = gbSearchAll && store(gLanSearchInfo2, gMaxSearchInfoArrayLen, found, false);
    } else if (gSearchDeviceInfo != nullptr) {
        stored = store(gSearchDeviceInfo, kMostFoundDevices, found, true);
    }
    if (stored) ++gLanDeviceNum;
}
