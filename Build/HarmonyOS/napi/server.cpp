// The AV server's start and stop for script, and the callbacks through which the server asks script
// functions for passwords, tokens and request answers. Raised on the starting thread or on the
// connection's read thread; every script call runs on the script thread, while the raiser waits.
#include "server.h"

#include <pelx/av.h>
#include <pelx/json.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>

#include "convert.h"
#include "handover.h"
#include "method.h"
#include "state.h"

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

/// Runs `body(env)` on the script thread and returns once it has run; env is null when no script call
/// can be made, and the body then answers as for a failed call.
template <typename Body>
void onScriptThread(Body& body) {
    if (OnScriptThread()) {
        body(SavedEnvironment());
        return;
    }
    struct Handed {
        Work work;
        Body* body;
    } handed{{[](napi_env env, Work* work) {
                 auto* self = reinterpret_cast<Handed*>(work);
                 (*self->body)(env != nullptr ? SavedEnvironment() : nullptr);
                 FinishWork(work);
             }},
             &body};
    HandOver(&handed.work, true);
}

/// Calls the function with the global object as receiver; null for a failed call.
napi_value callScript(napi_env env, napi_ref function, size_t argc, const napi_value* argv) {
    if (env == nullptr || function == nullptr) return nullptr;
    napi_value result = CallFunction(env, function, argc, argv);
    if (result == nullptr) KeepThrownException(env);
    return result;
}

/// The function's number; a value that is no number gives `otherwise`.
int32_t numberOr(Scope& scope, napi_value value, int32_t otherwise) {
    napi_valuetype type = napi_undefined;
    if (value == nullptr || napi_typeof(scope.env(), value, &type) != napi_ok || type != napi_number) {
        return otherwise;
    }
    return GetInt32(scope, value);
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
int32_t authenticate(napi_ref* function, const char* name, char* secret, uint32_t size) {
    int32_t answer = kRefused;
    auto body = [&](napi_env env) {
        if (env == nullptr) return;
        Scope scope(env);
        napi_value argv[3] = {NAPIString(env, name), NAPIArray(env, 1), NAPIUInt32(env, size)};
        napi_value result = callScript(env, *function, 3, argv);
        if (result == nullptr) return;
        copyInto(scope, argv[1], secret, size);
        answer = numberOr(scope, result, kRefused);
    };
    onScriptThread(body);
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
    auto body = [&](napi_env env) {
        if (env == nullptr) return;
        Scope scope(env);
        napi_value argv[5] = {NAPIInt32(env, av_index), NAPIString(env, identity),
                              NAPIString(env, description), NAPIArray(env, 1), NAPIUInt32(env, size)};
        napi_value result = callScript(env, RequestFunction(kTokenRequest, av_index), 5, argv);
        if (result == nullptr) return;
        copyInto(scope, argv[3], token, size);
        answer = numberOr(scope, result, 0);
    };
    onScriptThread(body);
    return answer;
}

int32_t TokenDelete(int32_t av_index, const char* identity) {
    int32_t answer = 0;
    auto body = [&](napi_env env) {
        if (env == nullptr) return;
        Scope scope(env);
        napi_value argv[2] = {NAPIInt32(env, av_index), NAPIString(env, identity)};
        napi_value result = callScript(env, RequestFunction(kTokenDelete, av_index), 2, argv);
        if (result != nullptr) answer = numberOr(scope, result, 0);
    };
    onScriptThread(body);
    return answer;
}

int32_t ChangePasswordRequest(int32_t av_index, const char* account, const char* old_password,
                              const char* new_password, const char* new_key) {
    int32_t answer = kRefused;
    auto body = [&](napi_env env) {
        if (env == nullptr) return;
        Scope scope(env);
        napi_value argv[5] = {NAPIInt32(env, av_index), NAPIString(env, account),
                              NAPIString(env, old_password), NAPIString(env, new_password),
                              NAPIString(env, new_key)};
        napi_value result = callScript(env, RequestFunction(kChangePasswordRequest, av_index), 5, argv);
        if (result != nullptr) answer = numberOr(scope, result, kRefused);
    };
    onScriptThread(body);
    return answer;
}

int32_t RecvJSONCtrlRequest(int32_t av_index, const char* func, const QOVAJsonObject* args,
                            QOVAJsonObject** response) {
    int32_t answer = 0;
    auto body = [&](napi_env env) {
        if (env == nullptr) return;
        Scope scope(env);
        const char* args_text = QOVA_Json_Obj_To_String(args);
        napi_value argv[4] = {NAPIInt32(env, av_index), NAPIString(env, func),
                              NAPIString(env, args_text != nullptr ? args_text : "null"), NAPIArray(env, 1)};
        napi_value result = callScript(env, RequestFunction(kJsonRequest, av_index), 4, argv);
        if (result == nullptr) return;
        const Text text = GetStringFromArray(scope, argv[3]);
        if (text && response != nullptr) QOVA_Json_Obj_Create_From_String(text.get(), response);
        answer = numberOr(scope, result, 0);
    };
    onScriptThread(body);
    return answer;
}

/// The identity list that the script gave; the raiser sends it, as it holds the lock that sending needs.
struct IdentityAnswer {
    bool called = false;
    int32_t status = 0;
    AvIdentity* identities = nullptr;
    uint32_t count = 0;
};

void IdentityArrayRequest(int32_t av_index, avServSendIdentityArray send) {
    IdentityAnswer answer;
    auto body = [&](napi_env env) {
        if (env == nullptr) return;
        Scope scope(env);
        napi_value argv[2] = {NAPIInt32(env, av_index), NAPIArray(env, 1)};
        napi_value result = callScript(env, RequestFunction(kIdentityArrayRequest, av_index), 2, argv);
        if (result == nullptr) return;
        answer.called = true;
        answer.status = numberOr(scope, result, 0);
        if (answer.status < 0) return;
        const uint32_t count = GetArrayLength(scope, argv[1]);
        answer.identities = static_cast<AvIdentity*>(std::calloc(count == 0 ? 1 : count, sizeof(AvIdentity)));
        if (answer.identities == nullptr) return;
        answer.count = count;
        for (uint32_t i = 0; i < count; ++i) {
            const Text text = GetStringFromArray(scope, argv[1], i);
            if (!text) continue;
            const size_t length = std::min(std::strlen(text.get()), kIdentityTextBytes);
            std::memcpy(answer.identities[i].identity, text.get(), length);
            answer.identities[i].length = static_cast<uint32_t>(length);
        }
    };
    onScriptThread(body);
    // A failed call sends nothing: the client's own time-out ends its request.
    if (!answer.called || send == nullptr) return;
    send(av_index, answer.status < 0 ? nullptr : answer.identities, answer.status < 0 ? 0 : answer.count,
         answer.status);
    std::free(answer.identities);
}

void AbilityRequest(int32_t av_index, avServSendAbility send) {
    bool called = false;
    Text ability;
    auto body = [&](napi_env env) {
        if (env == nullptr) return;
        Scope scope(env);
        napi_value argv[2] = {NAPIInt32(env, av_index), NAPIArray(env, 1)};
        napi_value result = callScript(env, RequestFunction(kAbilityRequest, av_index), 2, argv);
        if (result == nullptr) return;
        called = true;
        if (numberOr(scope, result, 0) >= 0) ability = GetStringFromArray(scope, argv[1]);
    };
    onScriptThread(body);
    if (!called || send == nullptr) return;
    const char* text = ability ? ability.get() : kNoAbility;
    send(av_index, reinterpret_cast<const uint8_t*>(text), static_cast<uint32_t>(std::strlen(text) + 1));
}

napi_ref functionReference(Scope& scope, napi_value object, const char* property) {
    napi_value function = GetPropertyFunction(scope, object, property);
    napi_ref reference = nullptr;
    if (function == nullptr || napi_create_reference(scope.env(), function, 1, &reference) != napi_ok) {
        return nullptr;
    }
    return reference;
}

void releaseReference(napi_env env, napi_ref& reference) {
    if (reference != nullptr) napi_delete_reference(env, reference);
    reference = nullptr;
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

constexpr const char* kRequestProperties[kRequestTables] = {"token_request",           "token_delete",
                                                            "identity_array_request",  "ability_request",
                                                            "change_password_request", "json_request"};

}  // namespace

napi_value AvServStartEx(napi_env env, napi_callback_info info) {
    if (!AvStatePrepared()) return NAPIInt32(env, AV_ER_NOT_INITIALIZED);
    napi_value argv[2] = {};
    FetchArguments(env, info, argv, 2);
    Scope scope(env);
    napi_value object = argv[0];
    AVServStartInConfig in{};
    in.cb = kServStartInBytes;
    in.pelx_session_id = GetPropertyUInt32(scope, object, "pelx_session_id");
    in.pelx_channel_id = static_cast<uint8_t>(GetPropertyUInt32(scope, object, "pelx_channel_id"));
    in.timeout_sec = GetPropertyUInt32(scope, object, "timeout_sec");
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

    g_password_auth_ref = functionReference(scope, object, "password_auth");
    g_token_auth_ref = functionReference(scope, object, "token_auth");
    // The login check waits for the read thread, which asks the script: the start runs away from here.
    StartCall call{&in, &out, 0};
    RunAway(start, &call);
    if (call.result >= 0) {
        MarkServer(call.result);
        for (int table = 0; table < kRequestTables; ++table) {
            KeepRequestFunction(env, static_cast<RequestTable>(table), call.result,
                                functionReference(scope, object, kRequestProperties[table]));
        }
    }
    releaseReference(env, g_password_auth_ref);
    releaseReference(env, g_token_auth_ref);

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
    // The stop waits for the read thread, which may be inside a request that asks the script.
    RunAway(stop, &call);
    ReleaseAvSlot(call.av_index);
    ThrowKeptException(env);
    return scope.finish(NAPIInt32(env, 0));
}

}  // namespace pelx::napi
