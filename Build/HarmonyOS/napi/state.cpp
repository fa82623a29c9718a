// The binding's state between calls: the saved script environment and the AV state with its tables of
// references, one slot an AV index. Read and written on the script thread only, so it needs no lock.
#include "state.h"

#include <cstdlib>

namespace pelx::napi {
namespace {

struct AvState {
    bool prepared = false;
    int32_t slots = 0;
    napi_ref* tables[kRequestTables] = {};
    bool* servers = nullptr;
};

napi_env g_env = nullptr;
AvState g_av;

void releaseSlot(int32_t av_index) {
    for (napi_ref* table : g_av.tables) {
        if (table == nullptr || table[av_index] == nullptr) continue;
        napi_delete_reference(g_env, table[av_index]);
        table[av_index] = nullptr;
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
    g_av.slots = slots;
    for (napi_ref*& table : g_av.tables) {
        table = static_cast<napi_ref*>(std::calloc(static_cast<size_t>(slots), sizeof(napi_ref)));
    }
    g_av.servers = static_cast<bool*>(std::calloc(static_cast<size_t>(slots), sizeof(bool)));
    g_av.prepared = true;
}

void ReleaseAvState() {
    for (int32_t i = 0; i < g_av.slots; ++i) releaseSlot(i);
    for (napi_ref*& table : g_av.tables) {
        std::free(table);
        table = nullptr;
    }
    std::free(g_av.servers);
    g_av = {};
    g_env = nullptr;
}

bool AvStatePrepared() {
    return g_av.prepared;
}

napi_ref RequestFunction(RequestTable table, int32_t av_index) {
    if (!g_av.prepared || av_index < 0 || av_index >= g_av.slots) return nullptr;
    return g_av.tables[table] == nullptr ? nullptr : g_av.tables[table][av_index];
}

void KeepRequestFunction(napi_env env, RequestTable table, int32_t av_index, napi_ref function) {
    if (function == nullptr) return;
    if (!g_av.prepared || av_index < 0 || av_index >= g_av.slots || g_av.tables[table] == nullptr) {
        napi_delete_reference(env, function);
        return;
    }
    if (g_av.tables[table][av_index] != nullptr) napi_delete_reference(env, g_av.tables[table][av_index]);
    g_av.tables[table][av_index] = function;
}

bool ServesRequests(int32_t av_index) {
    return g_av.prepared && av_index >= 0 && av_index < g_av.slots && g_av.servers != nullptr &&
           g_av.servers[av_index];
}

void MarkServer(int32_t av_index) {
    if (g_av.prepared && av_index >= 0 && av_index < g_av.slots && g_av.servers != nullptr) {
        g_av.servers[av_index] = true;
    }
}

void ReleaseAvSlot(int32_t av_index, bool still_serving) {
    if (av_index < 0 || av_index >= g_av.slots) return;
    releaseSlot(av_index);
    if (g_av.servers != nullptr && !still_serving) g_av.servers[av_index] = false;
}

}  // namespace pelx::napi
