// The DTLS credentials that the tunnel agent's connects and the RDT client's create ask of a script
// function. Raised on the thread that called the method, which is the script thread.
#include "credentials.h"

#include <pelx/rdt.h>
#include <pelx/tunnel_agent.h>
#include <pthread.h>

#include <cstring>

#include "convert.h"
#include "method.h"

namespace pelx::napi {
namespace {

/// What one call hands the library as the callback's argument; it lives on the method's frame.
struct st_TunnelAgentConnectArg {
    napi_env env;
    napi_ref func;
    napi_ref arg;
    /// The value itself, for one that the runtime cannot reference (a string, a number): the callback runs
    /// inside the method's call, while this handle is still valid.
    napi_value arg_value;
    pthread_t script_thread;
};
using TunnelAgentConnectArg = st_TunnelAgentConnectArg;

/// Copies element 0 of an answer array into a buffer of the library's. The size is the longest text the
/// library takes, which it ends itself, so a text of exactly that length is copied whole. A longer one is
/// not copied at all: a cut identity or password would only fail the handshake later, for a reason that
/// the script could not see.
void copyAnswer(Scope& scope, napi_value array, char* buffer, uint32_t size) {
    const Text text = GetStringFromArray(scope, array);
    if (!text || buffer == nullptr || size == 0) return;
    const size_t length = std::strlen(text.get());
    if (length > size) return;
    std::memset(buffer, 0, size);
    std::memcpy(buffer, text.get(), length);
}

/// The credentials callback of the tunnel agent: the script function gets an account array, a password
/// array and its value, and what it leaves in element 0 of each is handed back.
void TunnelAgentAuth(char* account, uint32_t account_size, char* password, uint32_t password_size,
                     const void* arg) {
    const auto* credentials = static_cast<const TunnelAgentConnectArg*>(arg);
    // Only the script thread may call into script; elsewhere the call fails and nothing is copied.
    if (credentials == nullptr || !pthread_equal(credentials->script_thread, pthread_self())) return;
    napi_env env = credentials->env;
    Scope scope(env);
    napi_value argv[3] = {NAPIArray(env, 1), NAPIArray(env, 1), nullptr};
    if (credentials->arg == nullptr || napi_get_reference_value(env, credentials->arg, &argv[2]) != napi_ok) {
        argv[2] = credentials->arg_value;
    }
    if (argv[2] == nullptr) napi_get_undefined(env, &argv[2]);
    CallFunction(env, credentials->func, 3, argv);
    // After a failed call the arrays are empty, so nothing is copied.
    copyAnswer(scope, argv[0], account, account_size);
    copyAnswer(scope, argv[1], password, password_size);
    scope.finish(nullptr);
}

/// The RDT client asks in the same form.
constexpr rdtClientAuthCb RDTClientAuth = TunnelAgentAuth;

/// Runs one connect or create with the credentials of the function and value at argv[at] and argv[at+1].
template <typename Call>
napi_value withCredentials(Scope& scope, napi_value* argv, size_t at, Call call) {
    TunnelAgentConnectArg credentials{scope.env(), ReferenceTo(scope.env(), argv[at]),
                                      ReferenceTo(scope.env(), argv[at + 1]), argv[at + 1], pthread_self()};
    const int32_t result = call(&credentials);
    ReleaseReference(scope.env(), credentials.func);
    ReleaseReference(scope.env(), credentials.arg);
    return scope.finish(NAPIInt32(scope.env(), result));
}

}  // namespace

napi_value TunnelConnectEx(napi_env env, napi_callback_info info) {
    napi_value argv[3] = {};
    FetchArguments(env, info, argv, 3);
    Scope scope(env);
    const Text uid = GetString(scope, argv[0]);
    return withCredentials(scope, argv, 1, [&](const TunnelAgentConnectArg* credentials) {
        return P2PTunnelAgent_Connect_Ex(uid.get(), TunnelAgentAuth, credentials);
    });
}

napi_value TunnelAttachConnectEx(napi_env env, napi_callback_info info) {
    napi_value argv[4] = {};
    FetchArguments(env, info, argv, 4);
    Scope scope(env);
    const int32_t sid = UncheckedInt32(scope, argv[0]);
    const int32_t channel = UncheckedInt32(scope, argv[1]);
    return withCredentials(scope, argv, 2, [&](const TunnelAgentConnectArg* credentials) {
        return P2PTunnelAgent_Attach_Connect_Ex(sid, channel, TunnelAgentAuth, credentials);
    });
}

napi_value TunnelConnectParallelEx(napi_env env, napi_callback_info info) {
    napi_value argv[4] = {};
    FetchArguments(env, info, argv, 4);
    Scope scope(env);
    const Text uid = GetString(scope, argv[0]);
    const int32_t sid = UncheckedInt32(scope, argv[1]);
    return withCredentials(scope, argv, 2, [&](const TunnelAgentConnectArg* credentials) {
        return P2PTunnelAgent_Connect_Parallel_Ex(uid.get(), sid, TunnelAgentAuth, credentials);
    });
}

napi_value RdtClientCreate(napi_env env, napi_callback_info info) {
    napi_value argv[5] = {};
    FetchArguments(env, info, argv, 5);
    Scope scope(env);
    const int32_t sid = UncheckedInt32(scope, argv[0]);
    const auto channel = static_cast<uint8_t>(UncheckedInt32(scope, argv[1]));
    const int32_t timeout_ms = UncheckedInt32(scope, argv[4]);
    return withCredentials(scope, argv, 2, [&](const TunnelAgentConnectArg* credentials) {
        return RDT_Client_Create(sid, channel, RDTClientAuth, credentials, timeout_ms);
    });
}

}  // namespace pelx::napi
