// The AV index table: one entry per AV connection, found by index, by (SID, channel) or by connection,
// and the references that keep a connection alive while a call uses it. Any thread. The table lock is
// held only briefly and never while a connection stops, so that a read thread that looks its entry up
// under its connection lock never waits for a stop that waits for it.
#include <cassert>

#include "allocation.h"
#include "module/av_module.h"
#include "pelx/core/session.h"
#include "qova_log.h"
#include "scope.h"
#include "session/read_thread.h"

namespace {

constexpr pelx::LogSource kLog{MODULE_AV, "AV"};

constexpr uint8_t kMaxChannel = 31;
constexpr uint8_t kReleasedChannel = 255;

/// Guards allocation, the pair and the connection of every entry, and their release.
pelx::Mutex alloc_avindex_lock;

bool isLive(const VemroAVInterfaceNode& entry) {
    return entry.av != nullptr && !entry.releasing;
}

/// Sized by avInitialize; 128 before the first.
std::atomic<int32_t> g_nMaxNumSessAllowed{128};
/// Under alloc_avindex_lock.
VemroAVInterfaceNode* vemroav_interface_list = nullptr;

/// The entry of a valid index of the current table, or null; under alloc_avindex_lock.
VemroAVInterfaceNode* entryAt(int32_t index) {
    if (vemroav_interface_list == nullptr || index < 0 || index >= g_nMaxNumSessAllowed) return nullptr;
    return &vemroav_interface_list[index];
}

}  // namespace

bool pelx::av::makeIndexTable(int32_t size) {
    const pelx::Lock lock(alloc_avindex_lock);
    VemroAVInterfaceNode* table = pelx::createTable<VemroAVInterfaceNode>(static_cast<size_t>(size));
    if (table == nullptr) return false;
    for (int32_t i = 0; i < size; ++i) table[i].SID = -1;
    vemroav_interface_list = table;
    g_nMaxNumSessAllowed = size;
    return true;
}

void pelx::av::freeIndexTable() {
    const pelx::Lock lock(alloc_avindex_lock);
    pelx::destroyTable(std::exchange(vemroav_interface_list, nullptr),
                       static_cast<size_t>(g_nMaxNumSessAllowed));
}

int32_t pelx::av::indexTableSize() {
    return g_nMaxNumSessAllowed;
}

bool _isValidAvIndex(int32_t index) {
    return index < 0 || index >= g_nMaxNumSessAllowed;
}

int32_t _allocAVIndexLocked(AvSecurityMode mode, AvAuthType authType, int32_t serviceType, int32_t SID,
                            uint8_t channel, const char* account, const char* password, authFn legacyAuth,
                            const char* cipherSuites, int32_t acceptEmptyPassword) {
    const int32_t inUse = _getAvIndex(SID, channel);
    if (inUse >= 0) {
        LOG_D("find SID[%d] CH[%d] avIndex[%d] AV_ER_PELX_CHANNEL_IN_USED", SID, channel, inUse);
        return AV_ER_PELX_CHANNEL_IN_USED;
    }
    int32_t index = 0;
    // An entry whose connection is being deleted still holds its pair.
    while (index < g_nMaxNumSessAllowed && vemroav_interface_list[index].av != nullptr) ++index;
    if (index == g_nMaxNumSessAllowed) {
        LOG_D("_allocAVIndex SID[%d] CH[%d] AV_ER_EXCEED_MAX_CHANNEL", SID, channel);
        return AV_ER_EXCEED_MAX_CHANNEL;
    }
    IVemroAV* av = nullptr;
    const int32_t made = IVemroAVNew(mode, authType, serviceType, SID, channel, account, password,
                                     cipherSuites, acceptEmptyPassword, &av);
    if (made != 0) return made;

    VemroAVInterfaceNode& entry = vemroav_interface_list[index];
    entry.av = av;
    entry.SID = SID;
    entry.CHID = channel;
    entry.releasing = false;
    entry.session = pelx::SessionChannel(SID, channel);
    PELX_Session_Channel_ON(SID, channel);
    entry.auth_func = legacyAuth;
    entry.requests = {};
    {
        const pelx::Lock counted(entry.lock);
        entry.referece_count = 1;
    }
    LOG_D("_allocAVIndex SID[%d] CH[%d] avIndex[%d]", SID, channel, index);
    return index;
}

int32_t _allocAVIndex(AvSecurityMode mode, AvAuthType authType, int32_t serviceType, int32_t SID,
                      uint8_t channel, const char* account, const char* password, authFn legacyAuth,
                      const char* cipherSuites, int32_t acceptEmptyPassword) {
    if (!_IsAvInitialized()) return AV_ER_NOT_INITIALIZED;
    if (channel > kMaxChannel) {
        LOG_W("[_allocAVIndex] exceed mac pelx channel number %d (%u)", kMaxChannel + 1, channel);
        return AV_ER_INVALID_ARG;
    }
    // Counted while it allocates, so that the end never frees the table under it.
    if (!pelx::av::enterCall(nullptr, -1)) return AV_ER_NOT_INITIALIZED;
    const auto leave = pelx::ScopeExit([] { avLeaveAPI(nullptr, -1); });
    const pelx::Lock lock(alloc_avindex_lock);
    return _allocAVIndexLocked(mode, authType, serviceType, SID, channel, account, password, legacyAuth,
                               cipherSuites, acceptEmptyPassword);
}

void _freeAvIndex(int32_t index) {
    _VemroAvInterfaceInnerDereference(index);
}

int32_t _getAvIndex(int32_t SID, uint8_t channel) {
    const pelx::Lock lock(alloc_avindex_lock);
    for (int32_t i = 0; entryAt(i) != nullptr; ++i) {
        const VemroAVInterfaceNode& entry = *entryAt(i);
        if (entry.av != nullptr && entry.SID == SID && entry.CHID == channel) return i;
    }
    return -1;
}

int32_t GetAvIndexByInterface(IVemroAV* av) {
    const pelx::Lock lock(alloc_avindex_lock);
    for (int32_t i = 0; entryAt(i) != nullptr; ++i) {
        if (isLive(*entryAt(i)) && entryAt(i)->av == av) return i;
    }
    return -1;
}

int32_t _VemroAvInterfaceInnerGetReference(int32_t index, IVemroAV** av) {
    if (_isValidAvIndex(index)) return AV_ER_INVALID_ARG;
    const pelx::Lock lock(alloc_avindex_lock);
    VemroAVInterfaceNode* entry = entryAt(index);
    if (entry == nullptr || !isLive(*entry)) return AV_ER_INVALID_ARG;
    {
        const pelx::Lock counted(entry->lock);
        ++entry->referece_count;
    }
    *av = entry->av;
    return 0;
}

namespace {

/// Deletes the connection of an entry whose last reference went, and frees the entry.
void releaseEntry(int32_t index) {
    IVemroAV* dying = nullptr;
    pelx::SessionChannel session;
    {
        const pelx::Lock lock(alloc_avindex_lock);
        dying = entryAt(index)->av;
        session = entryAt(index)->session;
    }
    // The stop waits for the connection's threads, which may want the table lock meanwhile.
    session.switchOff();
    pelx::av::destroyConnection(dying);
    LOG_D("IVemroAVDelete avIndex[%d] SID[%d] CH[%d]\n", index, session.sid(), session.channel());

    const pelx::Lock lock(alloc_avindex_lock);
    VemroAVInterfaceNode& entry = *entryAt(index);
    entry.av = nullptr;
    entry.CHID = kReleasedChannel;
    entry.SID = -1;
    entry.session = {};
    entry.auth_func = nullptr;
    {
        const pelx::Lock counted(entry.lock);
        entry.requests = {};
    }
    entry.releasing = false;
}

}  // namespace

void _VemroAvInterfaceInnerDereference(int32_t index) {
    if (_isValidAvIndex(index)) return;
    IVemroAV* dying = nullptr;
    {
        const pelx::Lock lock(alloc_avindex_lock);
        VemroAVInterfaceNode* found = entryAt(index);
        if (found == nullptr || found->av == nullptr) return;
        VemroAVInterfaceNode& entry = *found;
        {
            const pelx::Lock counted(entry.lock);
            assert(entry.referece_count > 0 && "vemroav_interface_list[avIndex].referece_count > 0");
            if (entry.referece_count <= 0) return;
            if (--entry.referece_count > 0) return;
        }
        // Only the reference that reached zero gets here, and it marks the entry, so the connection is
        // deleted once.
        entry.releasing = true;
        dying = entry.av;
    }
    // A callback on a read thread dropped it. On the connection's own, the thread still works on the
    // connection once the callback returns, and cannot wait for itself; on another connection's, the
    // connection's read thread may be inside a callback that waits for the caller's. So the connection's
    // read thread deletes it as it ends, unless its loop has ended already.
    if (pelx::av::onAnyReadThread()) {
        // Counted as a call until then, so that the module's end waits for it before it frees the table.
        avEnterAPI(nullptr, index);
        if (pelx::av::leaveIndexToReadEnd(avConnOf(dying), index)) return;
        avLeaveAPI(nullptr, index);
    }
    releaseEntry(index);
}

void pelx::av::finishReleaseOnReadThread(int32_t index) {
    releaseEntry(index);
    avLeaveAPI(nullptr, index);
}

VemroAVInterfaceNode* pelx::av::referencedEntry(int32_t index) {
    const pelx::Lock lock(alloc_avindex_lock);
    return entryAt(index);
}

int32_t _VemroAvInterfaceReference(int32_t index, IVemroAV** av, const char* name) {
    if (!pelx::av::enterCall(name, index)) return AV_ER_NOT_INITIALIZED;
    const int32_t result = _VemroAvInterfaceInnerGetReference(index, av);
    if (result != 0) avLeaveAPI(name, index);
    return result;
}

void _VemroAvInterfaceDereference(int32_t index, const char* name) {
    _VemroAvInterfaceInnerDereference(index);
    avLeaveAPI(name, index);
}

void pelx::av::forEachConnection(void (*action)(IVemroAV* av, int32_t index)) {
    for (int32_t i = 0; i < g_nMaxNumSessAllowed; ++i) {
        IVemroAV* av = nullptr;
        if (_VemroAvInterfaceInnerGetReference(i, &av) != 0) continue;
        action(av, i);
        _VemroAvInterfaceInnerDereference(i);
    }
}

void pelx::av::dropRemainingOwners() {
    for (int32_t i = 0; i < g_nMaxNumSessAllowed; ++i) {
        bool owned = false;
        {
            const pelx::Lock lock(alloc_avindex_lock);
            const VemroAVInterfaceNode* entry = entryAt(i);
            owned = entry != nullptr && isLive(*entry);
        }
        if (owned) _VemroAvInterfaceInnerDereference(i);
    }
}
