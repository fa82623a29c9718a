// The tunnel agent's session status, reported to a script function. Raised on the tunnel's status
// threads, which do not wait; the script function runs on the script thread.
#include "tunnel_status.h"

#include <pelx/tunnel.h>
#include <pelx/tunnel_agent.h>
#include <stddef.h>

#include <new>

#include "convert.h"
#include "handover.h"
#include "method.h"
#include "state.h"

namespace pelx::napi {
namespace {

/// The status function; read and written on the script thread only.
napi_ref g_tunnel_status_cb_ref = nullptr;

struct StatusWork {
    Work work;
    int32_t error;
    int32_t sid;
};

void reportStatus(napi_env env, Work* work) {
    auto* status = reinterpret_cast<StatusWork*>(work);
    // Events after the environment was cleared reach no script function.
    if (env != nullptr && SavedEnvironment() != nullptr) {
        napi_value argv[2] = {NAPIInt32(env, status->error), NAPIInt32(env, status->sid)};
        // A throw belongs to no method: the hand-over raises it as uncaught, also while a method waits.
        CallFunction(env, g_tunnel_status_cb_ref, 2, argv);
    }
    delete status;
}

void TunnelStatusCB(int32_t error, int32_t sid, void*) {
    // Without memory the event is dropped, as one that no script function would hear.
    auto* status = new (std::nothrow) StatusWork{{reportStatus}, error, sid};
    if (status == nullptr) return;
    if (OnScriptThread()) {
        reportStatus(SavedEnvironment(), &status->work);
    } else {
        HandOver(&status->work, false);
    }
}

static_assert(offsetof(StatusWork, work) == 0, "the work is reached from its record");

}  // namespace

napi_value TunnelGetStatus(napi_env env, napi_callback_info info) {
    napi_value argv[1] = {};
    FetchArguments(env, info, argv, 1);
    PrepareHandOver(env);
    ReleaseReference(env, g_tunnel_status_cb_ref);
    // Any value is taken; one that cannot be referenced leaves no function.
    g_tunnel_status_cb_ref = ReferenceTo(env, argv[0]);
    P2PTunnelAgent_GetStatus(TunnelStatusCB, nullptr);
    return NAPIInt32(env, 0);
}

napi_value TunnelAgentDeInitialize(napi_env env, napi_callback_info) {
    const int32_t result = P2PTunnelAgentDeInitialize();
    ReleaseReference(env, g_tunnel_status_cb_ref);
    return NAPIInt32(env, result);
}

}  // namespace pelx::napi
