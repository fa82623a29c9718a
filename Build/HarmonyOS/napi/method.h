// The one pattern of every method: fetch the arguments, convert each by its kind from left to right, call
// the library function once, write the outputs, return its result. On the script thread that calls.
#ifndef PELX_NAPI_METHOD_H
#define PELX_NAPI_METHOD_H

#include <tuple>
#include <type_traits>
#include <utility>

#include "convert.h"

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

/// The script value of a library function's result: void gives 0, a float a double, a text a string.
template <typename Call>
napi_value CallForResult(napi_env env, Call&& call, int32_t& code) {
    using R = decltype(call());
    if constexpr (std::is_void_v<R>) {
        call();
        return NAPIInt32(env, 0);
    } else if constexpr (std::is_floating_point_v<R>) {
        return NAPIDouble(env, call());
    } else if constexpr (std::is_pointer_v<R>) {
        return NAPIString(env, call());
    } else {
        code = call();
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
    int32_t code = 0;
    napi_value result = CallForResult(
        scope.env(), [&] { return std::apply(Function, std::tuple_cat(Kinds::Pass(std::get<I>(held))...)); },
        code);
    (WriteOutput<Kinds>(scope, std::get<I>(held), code), ...);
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
