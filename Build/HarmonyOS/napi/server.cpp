// The AV server's start and stop for script, and the callbacks through which the server asks script
// functions for passwords, tokens and request answers. Raised on the starting thread or on the
// connection's read thread; every script call runs on the script thread, while the raiser waits.
#include "server.h"

#include <pelx/av.h>
#include <pelx/json.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <new>

#include "convert.h"
#include "handover.h"
#include "method.h"
#include "records.h"
#include "state.h"
#include "thread.h"

namespace pelx::napi {
namespace {

constexpr uint32_t kServStartInBytes = 112;
constexpr uint32_t kServStartOutBytes = 272;
constexpr int32_t kRefused = -1;
constexpr size_t kIdentityTextBytes = sizeof(AvIdentity{}.identity) - 1;
constexpr char kNoAbility[] = "NULL";

/// The two authentication functions, held only inside one server start; script thread only.
napi_ref g_password_auth_ref = nullptr;
napi_ref g_token_auth_ref = nullptr;

constexpr const char* kRequestProperties[kRequestTables] = {"token_request",           "token_delete",
                                                            "identity_array_request",  "ability_request",
                                                            "change_password_request", "json_request"};

/// The start object of the server start that runs: a request can come as soon as the login is in, before
/// the start has returned and kept the functions for its index. Script thread only.
napi_value g_starting = nullptr;

/// Whose error a callback's throw, or a failed conversion of its answer, is.
enum class ErrorOwner {
    kWaitingMethod,  ///< the login checks: the server start throws it when it returns
    kNone,           ///< a request: an uncaught exception, whichever method happens to wait
};

/// Runs `body(scope)` on the script thread and returns once it has run. Without a saved environment no
/// script call can be made, the body does not run, and the callback answers as for a failed call. What a
/// conversion of the answer failed on is thrown as a script error once the body is done.
template <typename Body>
void onScriptThread(ErrorOwner owner, Body& body) {
    const auto serve = [owner, &body](napi_env env) {
        if (env == nullptr) return;
        Scope scope(env);
        body(scope);
        scope.finish(nullptr);
        if (owner == ErrorOwner::kWaitingMethod) KeepThrownException(env);
    };
    if (OnScriptThread()) {
        serve(SavedEnvironment());
        return;
    }
    struct Handed {
        Work work;
        const decltype(serve)* body;
    } handed{{[](napi_env env, Work* work) {
                 auto* self = reinterpret_cast<Handed*>(work);
                 (*self->body)(env != nullptr ? SavedEnvironment() : nullptr);
                 FinishWork(work);
             }},
             &serve};
    HandOver(&handed.work, true);
}

/// Calls the function with the global object as receiver; null for a failed call.
napi_value callScript(napi_env env, napi_value function, size_t argc, const napi_value* argv) {
    if (function == nullptr) return nullptr;
    return CallFunctionValue(env, function, argc, argv);
}

napi_value valueOf(napi_env env, napi_ref reference) {
    napi_value value = nullptr;
    if (reference == nullptr || napi_get_reference_value(env, reference, &value) != napi_ok) return nullptr;
    return value;
}

/// The request's function: its index's, or, for an index that has none yet, the running start's.
napi_value requestFunction(Scope& scope, RequestTable table, int32_t av_index) {
    if (napi_ref kept = RequestFunction(table, av_index)) return valueOf(scope.env(), kept);
    if (g_starting == nullptr || av_index < 0 || ServesRequests(av_index)) return nullptr;
    return GetPropertyFunction(scope, g_starting, kRequestProperties[table]);
}

/// The function's number through GetInt32, which throws for another type; that then answers `otherwise`.
int32_t numberOr(Scope& scope, napi_value value, int32_t otherwise) {
    napi_valuetype type = napi_undefined;
    const bool number = napi_typeof(scope.env(), value, &type) == napi_ok && type == napi_number;
    const int32_t read = GetInt32(scope, value);
    return number ? read : otherwise;
}

/// Element 0 of out, copied into the library's buffer: a shorter text padded with zeros, a longer one
/// filling it without a terminator, which the server then refuses.
void copyInto(Scope& scope, napi_value out, char* buffer, uint32_t size) {
    const Text text = GetStringFromArray(scope, out);
    if (!text || buffer == nullptr || size == 0) return;
    std::memset(buffer, 0, size);
    std::memcpy(buffer, text.get(), std::min<size_t>(std::strlen(text.get()), size));
}

/// The authentication answer: a failed check (no function, a throw, no number) never reads as an account.
int32_t authenticate(const napi_ref* function, const char* name, char* secret, uint32_t size) {
    int32_t answer = kRefused;
    auto body = [&](Scope& scope) {
        napi_env env = scope.env();
        napi_value argv[3] = {NAPIString(env, name), NAPIArray(env, 1), NAPIUInt32(env, size)};
        napi_value result = callScript(env, valueOf(env, *function), 3, argv);
        if (result == nullptr) return;
        copyInto(scope, argv[1], secret, size);
        answer = numberOr(scope, result, kRefused);
    };
    onScriptThread(ErrorOwner::kWaitingMethod, body);
    return answer;
}

int32_t PasswordAuth(const char* account, char* password, uint32_t size) {
    return authenticate(&g_password_auth_ref, account, password, size);
}

int32_t TokenAuth(const char* identity, char* token, uint32_t size) {
    return authenticate(&g_token_auth_ref, identity, token, size);
}

int32_t TokenRequest(int32_t av_index, const char* identity, const char* description, char* token,
                     uint32_t size) {
    int32_t answer = 0;
    auto body = [&](Scope& scope) {
        napi_env env = scope.env();
        napi_value argv[5] = {NAPIInt32(env, av_index), NAPIString(env, identity),
                              NAPIString(env, description), NAPIArray(env, 1), NAPIUInt32(env, size)};
        napi_value result = callScript(env, requestFunction(scope, kTokenRequest, av_index), 5, argv);
        if (result == nullptr) return;
        copyInto(scope, argv[3], token, size);
        answer = numberOr(scope, result, 0);
    };
    onScriptThread(ErrorOwner::kNone, body);
    return answer;
}

int32_t TokenDelete(int32_t av_index, const char* identity) {
    int32_t answer = 0;
    auto body = [&](Scope& scope) {
        napi_env env = scope.env();
        napi_value argv[2] = {NAPIInt32(env, av_index), NAPIString(env, identity)};
        napi_value result = callScript(env, requestFunction(scope, kTokenDelete, av_index), 2, argv);
        if (result != nullptr) answer = numberOr(scope, result, 0);
    };
    onScriptThread(ErrorOwner::kNone, body);
    return answer;
}

int32_t ChangePasswordRequest(int32_t av_index, const char* account, const char* old_password,
                              const char* new_password, const char* new_key) {
    int32_t answer = kRefused;
    auto body = [&](Scope& scope) {
        napi_env env = scope.env();
        napi_value argv[5] = {NAPIInt32(env, av_index), NAPIString(env, account),
                              NAPIString(env, old_password), NAPIString(env, new_password),
                              NAPIString(env, new_key)};
        napi_value result =
            callScript(env, requestFunction(scope, kChangePasswordRequest, av_index), 5, argv);
        if (result != nullptr) answer = numberOr(scope, result, kRefused);
    };
    onScriptThread(ErrorOwner::kNone, body);
    return answer;
}

int32_t RecvJSONCtrlRequest(int32_t av_index, const char* func, const QOVAJsonObject* args,
                            QOVAJsonObject** response) {
    int32_t answer = 0;
    auto body = [&](Scope& scope) {
        napi_env env = scope.env();
        const char* args_text = QOVA_Json_Obj_To_String(args);
        napi_value argv[4] = {NAPIInt32(env, av_index), NAPIString(env, func),
                              NAPIString(env, args_text != nullptr ? args_text : "null"), NAPIArray(env, 1)};
        napi_value result = callScript(env, requestFunction(scope, kJsonRequest, av_index), 4, argv);
        if (result == nullptr) return;
        const Text text = GetStringFromArray(scope, argv[3]);
        if (text && response != nullptr) QOVA_Json_Obj_Create_From_String(text.get(), response);
        answer = numberOr(scope, result, 0);
    };
    onScriptThread(ErrorOwner::kNone, body);
    return answer;
}

/// Calls a list request's function with the AV index and an output array; false for a failed call.
template <typename Answer>
bool askList(RequestTable table, int32_t av_index, Answer answer) {
    bool called = false;
    auto body = [&](Scope& scope) {
        napi_env env = scope.env();
        napi_value argv[2] = {NAPIInt32(env, av_index), NAPIArray(env, 1)};
        napi_value result = callScript(env, requestFunction(scope, table, av_index), 2, argv);
        if (result == nullptr) return;
        called = true;
        answer(scope, numberOr(scope, result, 0), argv[1]);
    };
    onScriptThread(ErrorOwner::kNone, body);
    return called;
}

/// The identity list that the script gave; the raiser sends it, as it holds the lock that sending needs.
struct IdentityAnswer {
    int32_t status = 0;
    AvIdentity* identities = nullptr;
    uint32_t count = 0;
};

void IdentityArrayRequest(int32_t av_index, avServSendIdentityArray send) {
    IdentityAnswer answer;
    const bool called =
        askList(kIdentityArrayRequest, av_index, [&](Scope& scope, int32_t status, napi_value out) {
            answer.status = status;
            if (status < 0) return;
            const uint32_t count = GetArrayLength(scope, out);
            answer.identities =
                static_cast<AvIdentity*>(std::calloc(count == 0 ? 1 : count, sizeof(AvIdentity)));
            if (answer.identities == nullptr) return;
            answer.count = count;
            for (uint32_t i = 0; i < count; ++i) {
                const Text text = GetStringFromArray(scope, out, i);
                if (!text) continue;
                const size_t length = std::min(std::strlen(text.get()), kIdentityTextBytes);
                std::memcpy(answer.identities[i].identity, text.get(), length);
                answer.identities[i].length = static_cast<uint32_t>(length);
            }
        });
    // A failed call sends nothing: the client's own time-out ends its request.
    if (called && send != nullptr) {
        send(av_index, answer.status < 0 ? nullptr : answer.identities, answer.status < 0 ? 0 : answer.count,
             answer.status);
    }
    SafeFree(answer.identities);
}

void AbilityRequest(int32_t av_index, avServSendAbility send) {
    Text ability;
    const bool called = askList(kAbilityRequest, av_index, [&](Scope& scope, int32_t status, napi_value out) {
        if (status >= 0) ability = GetStringFromArray(scope, out);
    });
    if (!called || send == nullptr) return;
    const char* text = ability ? ability.get() : kNoAbility;
    send(av_index, reinterpret_cast<const uint8_t*>(text), static_cast<uint32_t>(std::strlen(text) + 1));
}

struct StartCall {
    const AVServStartInConfig* in;
    AVServStartOutConfig* out;
    int32_t result;
};

void start(void* context) {
    auto* call = static_cast<StartCall*>(context);
    call->result = avServStartEx(call->in, call->out);
}

struct StopCall {
    int32_t av_index;
};

void stop(void* context) {
    avServStop(static_cast<StopCall*>(context)->av_index);
}

void* stopAlone(void* context) {
    stop(context);
    delete static_cast<StopCall*>(context);
    return nullptr;
}

/// Inside a request's function the read thread waits for the script, and the stop would wait for the read
/// thread: the stop goes on by itself and ends once the function has returned. The index stays a server's,
/// so that its calls still run away from a read thread that raises one more request.
bool stopBehind(int32_t av_index) {
    auto* call = new (std::nothrow) StopCall{av_index};
    if (call == nullptr) return false;
    // A stop shuts a DTLS channel down, for which the platform's default stack is too small.
    int32_t error = QOVA_TASK_NOT_STARTED;
    qova_platform_CreateTask(&error, stopAlone, call, true, kThreadStackBytes);
    if (error == QOVA_TASK_NOT_STARTED) {
        delete call;
        return false;
    }
    ReleaseAvSlot(av_index, true);
    return true;
}

}  // namespace

napi_value AvServStartEx(napi_env env, napi_callback_info info) {
    if (!AvStatePrepared()) return NAPIInt32(env, AV_ER_NOT_INITIALIZED);
    napi_value argv[2] = {};
    FetchArguments(env, info, argv, 2);
    Scope scope(env);
    napi_value object = argv[0];
    AVServStartInConfig in{};
    in.cb = kServStartInBytes;
    ReadStartSession(scope, object, in);
    in.server_type = GetPropertyUInt32(scope, object, "server_type");
    in.resend = GetPropertyInt32(scope, object, "resend");
    in.security_mode = static_cast<AvSecurityMode>(GetPropertyInt32(scope, object, "security_mode"));
    const Text cipher_suites = GetPropertyString(scope, object, "dtls_cipher_suites");
    in.dtls_cipher_suites = cipher_suites.get();
    in.password_auth = PasswordAuth;
    in.token_auth = TokenAuth;
    in.token_request = TokenRequest;
    in.token_delete = TokenDelete;
    in.identity_array_request = IdentityArrayRequest;
    in.ability_request = AbilityRequest;
    in.change_password_request = ChangePasswordRequest;
    in.json_request = RecvJSONCtrlRequest;
    AVServStartOutConfig out{};
    out.cb = kServStartOutBytes;

    g_password_auth_ref = ReferenceTo(env, GetPropertyFunction(scope, object, "password_auth"));
    g_token_auth_ref = ReferenceTo(env, GetPropertyFunction(scope, object, "token_auth"));
    // The login check waits for the read thread, which asks the script: the start runs away from here.
    StartCall call{&in, &out, 0};
    napi_value outer_start = g_starting;
    g_starting = object;
    RunAway(start, &call);
    g_starting = outer_start;
    if (call.result >= 0) {
        MarkServer(call.result);
        for (int table = 0; table < kRequestTables; ++table) {
            KeepRequestFunction(
                env, static_cast<RequestTable>(table), call.result,
                ReferenceTo(env, GetPropertyFunction(scope, object, kRequestProperties[table])));
        }
    }
    ReleaseReference(env, g_password_auth_ref);
    ReleaseReference(env, g_token_auth_ref);

    napi_value result_object = argv[1];
    SetPropertyInt32(scope, result_object, "resend", out.resend);
    SetPropertyInt32(scope, result_object, "two_way_streaming", out.two_way_streaming);
    SetPropertyInt32(scope, result_object, "auth_type", out.auth_type);
    out.account_or_identity[sizeof out.account_or_identity - 1] = '\0';
    SetPropertyString(scope, result_object, "account_or_identity", out.account_or_identity);
    ThrowKeptException(env);
    return scope.finish(NAPIInt32(env, call.result));
}

napi_value AvServStop(napi_env env, napi_callback_info info) {
    if (!AvStatePrepared()) return NAPIInt32(env, AV_ER_NOT_INITIALIZED);
    napi_value argv[1] = {};
    FetchArguments(env, info, argv, 1);
    Scope scope(env);
    StopCall call{GetInt32(scope, argv[0])};
    if (!ServingWork() || !stopBehind(call.av_index)) {
        // The stop waits for the read thread, which may be inside a request that asks the script.
        RunAway(stop, &call);
        ReleaseAvSlot(call.av_index);
    }
    ThrowKeptException(env);
    return scope.finish(NAPIInt32(env, 0));
}

}  // namespace pelx::napi
