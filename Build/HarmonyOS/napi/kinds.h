// The argument kinds that the methods share: numbers with and without a type check, texts, typed arrays
// and output arrays. On the script thread, inside one method call.
#ifndef PELX_NAPI_KINDS_H
#define PELX_NAPI_KINDS_H

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <tuple>
#include <type_traits>

#include "convert.h"
#include "handover.h"
#include "state.h"

namespace pelx::napi {

/// A number read by `Reader`, handed over as T (an enumeration or a narrower field takes the low bits).
template <typename T, auto Reader>
struct Number {
    using Held = T;
    static Held Read(Scope& scope, napi_value value) { return static_cast<T>(Reader(scope, value)); }
    static std::tuple<T> Pass(Held& held) { return {held}; }
};

/// Checked numbers: another type throws and gives 0.
template <typename T = int32_t>
using Int32 = Number<T, GetInt32>;
template <typename T = uint32_t>
using UInt32 = Number<T, GetUInt32>;

/// Numbers read without a type check: another type gives 0 and no error.
template <typename T = int32_t>
using RawInt32 = Number<T, UncheckedInt32>;
template <typename T = uint32_t>
using RawUInt32 = Number<T, UncheckedUInt32>;

/// An AV index: a call on a server's index runs away from the script thread. So does one inside a
/// request's function: its read thread holds the connection lock, and its index may not be marked yet
/// when the request comes while the start is returning.
struct AvIndex : Int32<> {
    static bool Away(const Held& av_index) { return ServesRequests(av_index) || InsideWaitedWork(); }
};

/// The session of a server's exit, which takes the connection lock that a request callback may hold while
/// it waits for the script: the exit runs away from the script thread.
struct ExitSession : Int32<> {
    static bool Away(const Held&) { return true; }
};

/// A text copy that lives for the call.
struct String {
    using Held = Text;
    static Held Read(Scope& scope, napi_value value) { return GetString(scope, value); }
    static std::tuple<const char*> Pass(Held& held) { return {held.get()}; }
};

/// A Uint8Array: its bytes, read or written in place, and their count. The library counts in int32, so a
/// view beyond its reach offers the library its first 2 GiB rather than a negative size.
struct Bytes {
    using Held = View<uint8_t>;
    static Held Read(Scope& scope, napi_value value) { return GetData(scope, value); }
    static std::tuple<char*, int32_t> Pass(Held& held) {
        return {reinterpret_cast<char*>(held.data),
                static_cast<int32_t>(std::min<uint32_t>(held.count, INT32_MAX))};
    }
};

/// An Int32Array whose element 0 the library reads as a flag while it waits; an empty one is no flag.
struct Flag {
    using Held = View<int32_t>;
    static Held Read(Scope& scope, napi_value value) { return GetInt32Data(scope, value); }
    static std::tuple<int32_t*> Pass(Held& held) { return {held.data}; }
};

/// A Uint32Array: its elements and their count.
struct UInt32List {
    using Held = View<uint32_t>;
    static Held Read(Scope& scope, napi_value value) { return GetUint32Data(scope, value); }
    static std::tuple<uint32_t*, uint32_t> Pass(Held& held) { return {held.data, held.count}; }
};

enum class When { kAlways, kSuccess, kNotNegative };

inline bool Holds(When when, int32_t code) {
    return when == When::kAlways || (when == When::kSuccess ? code == 0 : code >= 0);
}

/// An output array whose element 0 receives one number; T is the library's variable, Script the number's
/// script type.
template <typename T, typename Script = T, When when = When::kAlways>
struct OutNumber {
    struct Held {
        napi_value array;
        T value;
    };
    static Held Read(Scope&, napi_value value) { return {value, 0}; }
    static std::tuple<T*> Pass(Held& held) { return {&held.value}; }
    static void Write(Scope& scope, Held& held, int32_t code) {
        if (!Holds(when, code)) return;
        if constexpr (std::is_signed_v<Script>) {
            SetArrayElementInt32(scope, held.array, 0, static_cast<int32_t>(held.value));
        } else {
            SetArrayElementUInt32(scope, held.array, 0, static_cast<uint32_t>(held.value));
        }
    }
};

/// An output array whose element 0 receives a text from a zeroed buffer of Size bytes.
template <uint32_t Size, bool WithLength = false>
struct OutText {
    struct Held {
        napi_value array;
        char text[Size + 1];
        uint32_t length;
    };
    static Held Read(Scope&, napi_value value) { return {value, {}, 0}; }
    static auto Pass(Held& held) {
        if constexpr (WithLength) {
            return std::tuple<char*, uint32_t, uint32_t*>{held.text, Size, &held.length};
        } else {
            return std::tuple<char*, uint32_t>{held.text, Size};
        }
    }
    // The spare byte after the buffer keeps a text that fills it terminated.
    static void Write(Scope& scope, Held& held, int32_t) {
        SetArrayElementString(scope, held.array, 0, held.text);
    }
};

}  // namespace pelx::napi

#endif
