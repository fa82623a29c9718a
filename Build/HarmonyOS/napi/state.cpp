// The binding's state between calls: the saved script environment and the AV state with its tables of
// references, one slot an AV index. Read and written on the script thread only, so it needs no lock.
#include "state.h"

#include <cstdlib>

#include "convert.h"

namespace pelx::napi {
namespace {

napi_env g_env = nullptr;
bool g_av_initialized = false;
int32_t g_av_slots = 0;
/// One slot an AV index, in each table.
napi_ref* g_token_request_ref = nullptr;
napi_ref* g_token_delete_ref = nullptr;
napi_ref* g_identity_array_request_ref = nullptr;
napi_ref* g_ability_request_ref = nullptr;
napi_ref* g_change_password_request_ref = nullptr;
napi_ref* g_json_request_ref = nullptr;
/// Whether an index belongs to a server that the script started.
bool* g_av_servers = nullptr;

/// The six tables in the order of RequestTable.
napi_ref** const kTables[kRequestTables] = {&g_token_request_ref,           &g_token_delete_ref,
                                            &g_identity_array_request_ref,  &g_ability_request_ref,
                                            &g_change_password_request_ref, &g_json_request_ref};

bool withinTables(int32_t av_index) {
    return g_av_initialized && av_index >= 0 && av_index < g_av_slots;
}

void releaseSlot(int32_t av_index) {
    for (napi_ref** table : kTables) {
        if (*table != nullptr) ReleaseReference(g_env, (*table)[av_index]);
    }
}

}  // namespace

void SaveEnvironment(napi_env env) {
    g_env = env;
}

napi_env SavedEnvironment() {
    return g_env;
}

void PrepareAvState(napi_env env, int32_t slots) {
    ReleaseAvState();  // a second initialise must not leak the first one's tables
    g_env = env;
    g_av_slots = slots;
    for (napi_ref** table : kTables) {
        *table = static_cast<napi_ref*>(std::calloc(static_cast<size_t>(slots), sizeof(napi_ref)));
    }
    g_av_servers = static_cast<bool*>(std::calloc(static_cast<size_t>(slots), sizeof(bool)));
    g_av_initialized = true;
}

void ReleaseAvState() {
    for (int32_t i = 0; i < g_av_slots; ++i) releaseSlot(i);
    for (napi_ref** table : kTables) {
        SafeFree(*table);
        *table = nullptr;
    }
    SafeFree(g_av_servers);
    g_av_servers = nullptr;
    g_av_slots = 0;
    g_av_initialized = false;
    g_env = nullptr;
}

bool AvStatePrepared() {
    return g_av_initialized;
}

napi_ref RequestFunction(RequestTable table, int32_t av_index) {
    napi_ref* slots = *kTables[table];
    return withinTables(av_index) && slots != nullptr ? slots[av_index] : nullptr;
}

void KeepRequestFunction(napi_env env, RequestTable table, int32_t av_index, napi_ref function) {
    napi_ref* slots = *kTables[table];
    if (!withinTables(av_index) || slots == nullptr) {
        ReleaseReference(env, function);
        return;
    }
    ReleaseReference(env, slots[av_index]);
    slots[av_index] = function;
}

bool ServesRequests(int32_t av_index) {
    return withinTables(av_index) && g_av_servers != nullptr && g_av_servers[av_index];
}

void MarkServer(int32_t av_index) {
    if (withinTables(av_index) && g_av_servers != nullptr) g_av_servers[av_index] = true;
}

void ReleaseAvSlot(int32_t av_index, bool still_serving) {
    if (av_index < 0 || av_index >= g_av_slots) return;
    releaseSlot(av_index);
    if (g_av_servers != nullptr && !still_serving) g_av_servers[av_index] = false;
}

}  // namespace pelx::napi
