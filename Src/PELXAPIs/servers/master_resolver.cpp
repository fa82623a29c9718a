#include "servers/master_resolver.h"

#include "core/core_log.h"
#include "core/running.h"
#include "pelx/global.h"
#include "servers/master_cache.h"
#include "servers/master_query.h"
#include "thread.h"

using namespace pelx;

namespace {

// Guarded by gSessionLock, as the sessions' wishes are: the thread ends in the same step in which it finds
// that nobody waits.
Thread gResolver;
bool gResolverBusy = false;
size_t gTurn = 0;

/// Every record that can have masters: the device's own, and then the table's slots, which grow in number
/// as they are first used, so that no index moves.
size_t recordCount() {
    return sessions().size() + 1;
}

SessionMasters& mastersAt(size_t index) {
    return (index == 0 ? gDeviceSessionInfo : sessions()[index - 1]).masters;
}

/// After a failure the table stays: a logged-in device is better off with its old masters than with none.
void settle(SessionMasters& masters, const MasterTable* table) {
    copyText(masters.wanted, "");
    masters.status = table != nullptr ? RESOLVE_SUCCESS : RESOLVE_FAILED;
    if (table != nullptr) gP2PMasterAddrv6 = masters.table = *table;
    gProgress.notify();
}

/// The records take turns, so that a name that keeps failing cannot starve the others.
bool takeWantedName(HostName& name) {
    const Lock lock(gSessionLock);
    for (size_t tried = 0; tried < recordCount() && coreRunning(); ++tried) {
        copyText(name, mastersAt(gTurn++ % recordCount()).wanted);
        if (name[0] != '\0') return true;
    }
    gResolverBusy = false;
    return false;
}

void deliver(std::string_view name, const MasterTable* table) {
    const Lock lock(gSessionLock);
    for (size_t index = 0; index < recordCount(); ++index) {
        if (mastersAt(index).wanted == name) settle(mastersAt(index), table);
    }
}

void* pelx_thread_resolve_master_name(void* /*argument*/) {
    qova_platform_set_thread_name("pelx_rslv_mstr");
    HostName name;
    while (takeWantedName(name)) {
        MasterTable table{};
        const int32_t result = pelx_resolve_master(name, table);
        if (result != PELX_ER_NoERROR) {
            LOG_E("ResolveMasterDomain %s failed! %d", name, result);
            LOG_E("[pelx_thread_resolve_master_name] pelx_resolve_master resolve failed!");
        }
        deliver(name, result == PELX_ER_NoERROR ? &table : nullptr);
    }
    return nullptr;
}

bool keepResolverRunning() {
    if (gResolverBusy) return true;
    gResolver.join();  // It has only its return left to do.
    gResolverBusy = gResolver.start(pelx_thread_resolve_master_name, nullptr);
    return gResolverBusy;
}

int32_t composeName(const SESSION_INFO& session, HostName& name) {
    // The application's text may fill its field.
    char region[sizeof session.connect_input.device_region];
    copyText(region, textOf(session.connect_input.device_region));

    char* text = nullptr;
    const int32_t role = session.isDevice() ? QOVA_ROLE_DEVICE : QOVA_ROLE_CLIENT;
    if (const int32_t result = GetMasterDomainName(session.rental_flag ? 1 : 0, role, region, &text);
        result != 0) {
        LOG_E("GetMasterDomainName() failed! return %d", result);
        return result;
    }
    const Block<char> composed(text);
    LOG_D("GetMasterDomainName %s", text);
    copyText(name, text);
    const bool fits = std::strcmp(name, text) == 0;
    return fits && name[0] != '\0' ? PELX_ER_NoERROR : PELX_ER_MASTER_NOT_RESOLVED;
}

int32_t beginResolution(SESSION_INFO& session) {
    if (!coreRunning()) return PELX_ER_NOT_INITIALIZED;
    SessionMasters& masters = session.masters;
    if (const int32_t result = composeName(session, masters.wanted); result != PELX_ER_NoERROR) return result;
    if (const std::optional<MasterTable> cached = cachedMasters(masters.wanted)) {
        settle(masters, &*cached);
        return PELX_ER_NoERROR;
    }
    masters.status = NOT_RESOLVED;
    return keepResolverRunning() ? PELX_ER_NoERROR : PELX_ER_MASTER_NOT_RESOLVED;
}

bool lists(const MasterTable& table, const pelx_ip_addr& host) {
    return std::any_of(table.begin(), table.end(), [&](const MasterAddr& master) {
        return isReachable(master) && master.sameHost(host);
    });
}

}  // namespace

MasterTable gP2PMasterAddrv6;
std::atomic<bool> gbResolveMasterCalledOnce{false};

int32_t PELX_Resolve_MasterServer_Name(SESSION_INFO& session) {
    const Lock lock(gSessionLock);
    const int32_t result = beginResolution(session);
    if (result != PELX_ER_NoERROR) settle(session.masters, nullptr);
    return result;
}

int32_t ResolveMasterDomain(SESSION_INFO& session) {
    const CoreCall call;
    if (!call) return PELX_ER_NOT_INITIALIZED;
    const uint32_t generation = session.generation;
    if (const int32_t result = PELX_Resolve_MasterServer_Name(session); result != PELX_ER_NoERROR)
        return result;

    MASTER_RESOLVE_STATUS status = NOT_RESOLVED;
    bool stopped = false;
    gProgress.waitUntil(Deadline::never(), [&] {
        const Lock lock(gSessionLock);
        status = session.generation == generation ? session.masters.status : RESOLVE_FAILED;
        stopped = stoppedOnItsOwn(session);
        return status != NOT_RESOLVED || !coreRunning() || stopped;
    });
    if (!coreRunning()) return PELX_ER_NOT_INITIALIZED;
    if (status == NOT_RESOLVED && stopped) return PELX_ER_CONNECT_IS_STOPPED;
    return status == RESOLVE_SUCCESS ? PELX_ER_NoERROR : PELX_ER_MASTER_NOT_RESOLVED;
}

MASTER_RESOLVE_STATUS pelx_get_master_resolved_status(const SESSION_INFO& session) {
    const Lock lock(gSessionLock);
    return session.masters.status;
}

bool _is_master_server_ip(const pelx_ip_addr& host) {
    const Lock lock(gSessionLock);
    for (size_t index = 0; index < recordCount(); ++index) {
        if (lists(mastersAt(index).table, host)) return true;
    }
    return lists(gP2PMasterAddrv6, host);
}

int32_t ResolveMasterDomainNameRoutine(qova_task_t /*task*/, uint32_t /*periodMs*/, uint16_t /*priority*/,
                                       void* session, bool /*lastRun*/) {
    const bool ranBefore = gbResolveMasterCalledOnce.exchange(true);
    LOG_D("@ [ResolveMasterDomainNameRoutine] resolve master task gbResolveMasterCalledOnce[%d]", ranBefore);
    if (ranBefore) PELX_Resolve_MasterServer_Name(*static_cast<SESSION_INFO*>(session));
    return 0;
}

void pelx::stopMasterResolver() {
    // Whoever takes the lock after this finds the core stopped, and leaves the thread alone.
    { const Lock lock(gSessionLock); }
    gResolver.join();

    const Lock lock(gSessionLock);
    gP2PMasterAddrv6 = {};
    gbResolveMasterCalledOnce = false;
    resetMasterCache();
}
