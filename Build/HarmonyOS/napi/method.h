// The one pattern of every method: fetch the arguments, convert each by its kind from left to right, call
// the library function once, write the outputs, return its result. On the script thread that calls.
#ifndef PELX_NAPI_METHOD_H
#define PELX_NAPI_METHOD_H

#include <concepts>
#include <tuple>
#include <type_traits>
#include <utility>

#include "convert.h"
#include "handover.h"

namespace pelx::napi {

/// An argument kind: `Held` is what the conversion keeps for the call, `Read` converts one script value,
/// `Pass` gives the library function's parameters (one or more) from it, and an output kind's `Write`
/// stores what the function left, given its result.
template <typename K>
concept Output = requires(Scope& scope, typename K::Held& held) {
    K::Write(scope, held, int32_t{});
};

/// Fetches exactly `count` arguments; missing ones arrive as undefined.
void FetchArguments(napi_env env, napi_callback_info info, napi_value* argv, size_t count);

/// An argument kind that can tell, from what it read, that the call must run away from the script
/// thread: a call on a server's AV index may need the lock that a request callback holds while it waits.
template <typename K>
concept Steers = requires(const typename K::Held& held) {
    { K::Away(held) } -> std::same_as<bool>;
};

template <typename K>
bool MustRunAway(const typename K::Held& held) {
    if constexpr (Steers<K>) {
        return K::Away(held);
    } else {
        return false;
    }
}

template <typename F>
void RunCall(bool away, F& call) {
    if (!away) {
        call();
        return;
    }
    RunAway([](void* context) { (*static_cast<F*>(context))(); }, &call);
}

/// The script value of a library function's result: void gives 0, a float a double, a text a string.
template <typename R>
napi_value ResultValue(napi_env env, R value, int32_t& code) {
    if constexpr (std::is_floating_point_v<R>) {
        return NAPIDouble(env, value);
    } else if constexpr (std::is_pointer_v<R>) {
        return NAPIString(env, value);
    } else {
        code = value;
        return NAPIInt32(env, code);
    }
}

template <typename K>
void WriteOutput(Scope& scope, typename K::Held& held, int32_t code) {
    if constexpr (Output<K>) K::Write(scope, held, code);
}

template <auto Function, typename... Kinds, size_t... I>
napi_value RunMethod(Scope& scope, napi_value* argv, std::index_sequence<I...>) {
    // Braces convert the arguments in order, from left to right.
    std::tuple<typename Kinds::Held...> held{Kinds::Read(scope, argv[I])...};
    const bool away = (false || ... || MustRunAway<Kinds>(std::get<I>(held)));
    auto invoke = [&] { return std::apply(Function, std::tuple_cat(Kinds::Pass(std::get<I>(held))...)); };
    using R = decltype(invoke());
    int32_t code = 0;
    napi_value result = nullptr;
    if constexpr (std::is_void_v<R>) {
        RunCall(away, invoke);
        result = NAPIInt32(scope.env(), 0);
    } else {
        R raw{};
        auto keep = [&] { raw = invoke(); };
        RunCall(away, keep);
        result = ResultValue(scope.env(), raw, code);
    }
    (WriteOutput<Kinds>(scope, std::get<I>(held), code), ...);
    if (away) ThrowKeptException(scope.env());
    return scope.finish(result);
}

/// The wrapper of a library function whose script arguments are the given kinds.
template <auto Function, typename... Kinds>
napi_value Method(napi_env env, napi_callback_info info) {
    napi_value argv[sizeof...(Kinds) + 1] = {};
    FetchArguments(env, info, argv, sizeof...(Kinds));
    Scope scope(env);
    return RunMethod<Function, Kinds...>(scope, argv, std::index_sequence_for<Kinds...>{});
}

}  // namespace pelx::napi

#endif
