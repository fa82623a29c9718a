// Finds each session's masters. Lookups run one at a time on the thread "pelx_rslv_mstr", with no lock held;
// sessions that want the same name share one, and the thread ends when nobody waits.
#pragma once

#include "session/session_table.h"

PELX_BEGIN_EXPORTS

/// The masters of the latest resolution that succeeded. Guarded by gSessionLock.
extern pelx::MasterTable gP2PMasterAddrv6;

/// Whether ResolveMasterDomainNameRoutine has had its first run.
extern std::atomic<bool> gbResolveMasterCalledOnce;

/// Resolves for the session's role and region, and never waits. A cached result is there on return; any other
/// is announced on gProgress, and until then the session keeps the table that it had.
/// 0, or the code with which the resolution failed at once. The ControlLock may be held.
int32_t PELX_Resolve_MasterServer_Name(SESSION_INFO& session);

/// The same, but it waits for the result, so no lock may be held. 0, PELX_ER_MASTER_NOT_RESOLVED,
/// PELX_ER_NOT_INITIALIZED or the code of GetMasterDomainName.
int32_t ResolveMasterDomain(SESSION_INFO& session);

MASTER_RESOLVE_STATUS pelx_get_master_resolved_status(const SESSION_INFO& session);

/// Whether the host is a master of some session, or of the latest resolution. The port is not compared.
bool _is_master_server_ip(const pelx_ip_addr& host);

/// The device's periodic task; its argument is the device's record. The first run does nothing.
int32_t ResolveMasterDomainNameRoutine(qova_task_t task, uint32_t periodMs, uint16_t priority, void* session,
                                       bool lastRun);

PELX_END_EXPORTS

namespace pelx {

/// Waits for a running lookup, and forgets all results. No lock may be held.
void stopMasterResolver();

}  // namespace pelx
