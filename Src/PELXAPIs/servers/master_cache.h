// Turns the masters' host name into a table of addresses, and keeps the result for a minute. Any thread may
// call; the lock is a leaf, and is never held during a lookup.
#pragma once

#include <sys/time.h>

#include <optional>

#include "servers/host_lookup.h"
#include "servers/master_table.h"
#include "sync.h"

PELX_BEGIN_EXPORTS

extern pelx::Mutex gMasterCacheLock;

bool is_master_cache_availible(const timeval& now, const char* name);

/// Appends the list's addresses to the table from *pos on. -1 when some do not fit.
int32_t pelx_update_ip(const pelx_netaddr_list_t* list, MasterAddr* table, int32_t maxCount, int32_t* pos);

/// Blocks for a lookup unless the name is cached. 0, or with the table unchanged PELX_ER_NOT_INITIALIZED or
/// PELX_ER_MASTER_NOT_RESOLVED.
int32_t pelx_resolve_master(const char* name, pelx::MasterTable& table);

PELX_END_EXPORTS

namespace pelx {

std::optional<MasterTable> cachedMasters(const char* name);
void resetMasterCache();

}  // namespace pelx
