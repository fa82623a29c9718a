// Conversions between script values and the library's values, with the fixed error texts. On the script
// thread only, in a method or in a callback's work that was handed over to it.
#include "convert.h"

#include <atomic>
#include <cstdio>
#include <cstring>
#include <iterator>

namespace pelx::napi {
namespace {

constexpr const char* kValueTypeNames[] = {"undefined", "null",   "boolean",  "number",   "string",
                                           "symbol",    "object", "function", "external", "bigint"};
constexpr const char* kTypedArrayNames[] = {
    "int8 array",   "uint8 array",   "uint8 clamped array", "int16 array",    "uint16 array",   "int32 array",
    "uint32 array", "float32 array", "float64 array",       "bigint64 array", "biguint64 array"};

/// How the runtime describes a typed array. Runtimes differ: some count a view's length in elements and
/// some in bytes, and some give the address of its first element while others give its buffer's start.
/// Each is learnt once the module loads; until then, and where the probe tells nothing, the first of each.
std::atomic<bool> gLengthInBytes{false};
std::atomic<bool> gDataAtBufferStart{false};

/// The view's first element and its number of elements, from what the runtime reported.
template <typename T>
View<T> viewOf(void* data, size_t reported, size_t offset) {
    const size_t count = gLengthInBytes.load(std::memory_order_relaxed) ? reported / sizeof(T) : reported;
    auto* first = static_cast<uint8_t*>(data);
    if (first != nullptr && gDataAtBufferStart.load(std::memory_order_relaxed)) first += offset;
    return {reinterpret_cast<T*>(first), count > UINT32_MAX ? UINT32_MAX : static_cast<uint32_t>(count)};
}

template <typename T>
View<T> readTypedArray(Scope& scope, napi_value value, napi_typedarray_type wanted, const char* name) {
    napi_typedarray_type type = napi_int8_array;
    size_t length = 0;
    void* data = nullptr;
    napi_value buffer = nullptr;
    size_t offset = 0;
    if (napi_get_typedarray_info(scope.env(), value, &type, &length, &data, &buffer, &offset) != napi_ok) {
        scope.fail("%s: input is not a TypeArray", name);
        return {};
    }
    if (type != wanted) {
        scope.fail("%s: invalid value type %s", name, StrTypedArrayType(type));
        return {};
    }
    View<T> view = viewOf<T>(data, length, offset);
    if (view.count == 0) view.data = nullptr;  // an empty view hands the library no buffer at all
    return view;
}

/// The property's value when the holder has it, else null; the holder is checked under the caller's name.
napi_value property(Scope& scope, napi_value object, const char* property, const char* name) {
    // The runtime itself throws when asked for a property of a value that is no object.
    if (!CheckValueType(scope, object, napi_object, name)) return nullptr;
    bool has = false;
    if (napi_has_named_property(scope.env(), object, property, &has) != napi_ok || !has) return nullptr;
    napi_value value = nullptr;
    if (napi_get_named_property(scope.env(), object, property, &value) != napi_ok) return nullptr;
    return value;
}

void setProperty(Scope& scope, napi_value object, const char* property, napi_value value, const char* name) {
    if (CheckValueType(scope, object, napi_object, name))
        napi_set_named_property(scope.env(), object, property, value);
}

bool isObject(napi_env env, napi_value value) {
    napi_valuetype type = napi_undefined;
    return value != nullptr && napi_typeof(env, value, &type) == napi_ok && type == napi_object;
}

void setElement(Scope& scope, napi_value array, uint32_t index, napi_value value, const char* name) {
    // The check's answer is not used: an object that is no array takes the element too. Another value
    // would only make the runtime throw an error of its own.
    if (CheckIfArray(scope, array, name) || isObject(scope.env(), array)) {
        napi_set_element(scope.env(), array, index, value);
    }
}

}  // namespace

void LearnTypedArrayRule(napi_env env) {
    // A view of known shape: two 32-bit elements that start 8 bytes into a buffer of 16.
    constexpr size_t kBufferBytes = 16;
    constexpr size_t kElements = 2;
    constexpr size_t kOffset = 8;
    if (napi_create_arraybuffer == nullptr || napi_create_typedarray == nullptr) return;
    void* start = nullptr;
    napi_value buffer = nullptr;
    napi_value view = nullptr;
    if (napi_create_arraybuffer(env, kBufferBytes, &start, &buffer) != napi_ok ||
        napi_create_typedarray(env, napi_uint32_array, kElements, buffer, kOffset, &view) != napi_ok) {
        return;
    }
    napi_typedarray_type type = napi_int8_array;
    size_t length = 0;
    void* data = nullptr;
    napi_value underlying = nullptr;
    size_t offset = 0;
    if (napi_get_typedarray_info(env, view, &type, &length, &data, &underlying, &offset) != napi_ok) return;
    if (length == kElements || length == kElements * sizeof(uint32_t)) {
        gLengthInBytes.store(length != kElements, std::memory_order_relaxed);
    }
    if (start != nullptr && (data == start || data == static_cast<uint8_t*>(start) + kOffset)) {
        gDataAtBufferStart.store(data == start, std::memory_order_relaxed);
    }
}

void Scope::fail(const char* format, const char* name, const char* found) {
    if (failed_) return;
    failed_ = true;
    std::snprintf(message_, sizeof message_, format, name, found);
}

napi_value Scope::finish(napi_value result) {
    if (failed_) napi_throw_error(env_, nullptr, message_);
    return result;
}

const char* StrType(int type) {
    return type >= 0 && type < static_cast<int>(std::size(kValueTypeNames)) ? kValueTypeNames[type]
                                                                            : "unknown";
}

const char* StrTypedArrayType(int type) {
    return type >= 0 && type < static_cast<int>(std::size(kTypedArrayNames)) ? kTypedArrayNames[type]
                                                                             : "unknown type array";
}

bool CheckValueType(Scope& scope, napi_value value, napi_valuetype type, const char* name) {
    if (value == nullptr) {
        scope.fail("%s: input is empty", name);
        return false;
    }
    napi_valuetype found = napi_undefined;
    if (napi_typeof(scope.env(), value, &found) == napi_ok && found == type) return true;
    scope.fail("%s: invalid value type %s", name, StrType(found));
    return false;
}

bool CheckIfArray(Scope& scope, napi_value value, const char* name) {
    if (!CheckValueType(scope, value, napi_object, name)) return false;
    bool is_array = false;
    napi_is_array(scope.env(), value, &is_array);
    if (!is_array) scope.fail("%s: input is not array", name);
    return is_array;
}

Text GetString(Scope& scope, napi_value value) {
    if (!CheckValueType(scope, value, napi_string, "GetString")) return nullptr;
    size_t length = 0;
    if (napi_get_value_string_utf8(scope.env(), value, nullptr, 0, &length) != napi_ok) return nullptr;
    Text copy(static_cast<char*>(std::malloc(length + 1)));
    if (!copy) return nullptr;
    size_t copied = 0;
    napi_get_value_string_utf8(scope.env(), value, copy.get(), length + 1, &copied);
    copy.get()[copied] = '\0';
    return copy;
}

int32_t GetInt32(Scope& scope, napi_value value) {
    CheckValueType(scope, value, napi_number, "GetInt32");
    return UncheckedInt32(scope, value);
}

uint32_t GetUInt32(Scope& scope, napi_value value) {
    CheckValueType(scope, value, napi_number, "GetUInt32");
    return UncheckedUInt32(scope, value);
}

int32_t UncheckedInt32(Scope& scope, napi_value value) {
    int32_t result = 0;
    if (value != nullptr) napi_get_value_int32(scope.env(), value, &result);
    return result;
}

uint32_t UncheckedUInt32(Scope& scope, napi_value value) {
    uint32_t result = 0;
    if (value != nullptr) napi_get_value_uint32(scope.env(), value, &result);
    return result;
}

Text GetPropertyString(Scope& scope, napi_value object, const char* name) {
    napi_value value = property(scope, object, name, "GetPropertyString");
    return value == nullptr ? nullptr : GetString(scope, value);
}

int32_t GetPropertyInt32(Scope& scope, napi_value object, const char* name) {
    napi_value value = property(scope, object, name, "GetPropertyInt32");
    return value == nullptr ? 0 : GetInt32(scope, value);
}

uint32_t GetPropertyUInt32(Scope& scope, napi_value object, const char* name) {
    napi_value value = property(scope, object, name, "GetPropertyUInt32");
    return value == nullptr ? 0 : GetUInt32(scope, value);
}

napi_value GetPropertyFunction(Scope& scope, napi_value object, const char* name) {
    napi_value value = property(scope, object, name, "GetPropertyFunction");
    if (value != nullptr) CheckValueType(scope, value, napi_function, "GetPropertyFunction");
    return value;
}

View<uint8_t> GetData(Scope& scope, napi_value value) {
    return readTypedArray<uint8_t>(scope, value, napi_uint8_array, "GetData");
}

View<int32_t> GetInt32Data(Scope& scope, napi_value value) {
    return readTypedArray<int32_t>(scope, value, napi_int32_array, "GetInt32Data");
}

View<uint32_t> GetUint32Data(Scope& scope, napi_value value) {
    return readTypedArray<uint32_t>(scope, value, napi_uint32_array, "GetUint32Data");
}

Text GetStringFromArray(Scope& scope, napi_value array, uint32_t index) {
    if (!CheckIfArray(scope, array, "GetStringFromArray")) return nullptr;
    napi_value element = nullptr;
    if (napi_get_element(scope.env(), array, index, &element) != napi_ok) return nullptr;
    return GetString(scope, element);
}

uint32_t GetArrayLength(Scope& scope, napi_value array) {
    uint32_t length = 0;
    if (CheckIfArray(scope, array, "GetArrayLength")) napi_get_array_length(scope.env(), array, &length);
    return length;
}

void SetPropertyString(Scope& scope, napi_value object, const char* property, const char* text) {
    setProperty(scope, object, property, NAPIString(scope.env(), text), "SetPropertyString");
}

void SetPropertyInt32(Scope& scope, napi_value object, const char* property, int32_t value) {
    setProperty(scope, object, property, NAPIInt32(scope.env(), value), "SetPropertyInt32");
}

void SetPropertyUInt32(Scope& scope, napi_value object, const char* property, uint32_t value) {
    setProperty(scope, object, property, NAPIUInt32(scope.env(), value), "SetPropertyUInt32");
}

void SetPropertyField(Scope& scope, napi_value object, const char* property, const char* field, size_t size) {
    setProperty(scope, object, property, NAPIField(scope.env(), field, size), "SetPropertyString");
}

void SetArrayElement(Scope& scope, napi_value array, uint32_t index, napi_value value) {
    setElement(scope, array, index, value, "SetArrayElement");
}

void SetArrayElementString(Scope& scope, napi_value array, uint32_t index, const char* text) {
    setElement(scope, array, index, NAPIString(scope.env(), text), "SetArrayElementString");
}

void SetArrayElementField(Scope& scope, napi_value array, uint32_t index, const char* field, size_t size) {
    setElement(scope, array, index, NAPIField(scope.env(), field, size), "SetArrayElementString");
}

void SetArrayElementInt32(Scope& scope, napi_value array, uint32_t index, int32_t value) {
    setElement(scope, array, index, NAPIInt32(scope.env(), value), "SetArrayElementInt32");
}

void SetArrayElementUInt32(Scope& scope, napi_value array, uint32_t index, uint32_t value) {
    setElement(scope, array, index, NAPIUInt32(scope.env(), value), "SetArrayElementUInt32");
}

napi_value NAPIInt32(napi_env env, int32_t value) {
    napi_value result = nullptr;
    napi_create_int32(env, value, &result);
    return result;
}

napi_value NAPIUInt32(napi_env env, uint32_t value) {
    napi_value result = nullptr;
    napi_create_uint32(env, value, &result);
    return result;
}

napi_value NAPIDouble(napi_env env, double value) {
    napi_value result = nullptr;
    napi_create_double(env, value, &result);
    return result;
}

napi_value NAPIString(napi_env env, const char* text) {
    napi_value result = nullptr;
    napi_create_string_utf8(env, text == nullptr ? "" : text, NAPI_AUTO_LENGTH, &result);
    return result;
}

napi_value NAPIArray(napi_env env, size_t length) {
    napi_value result = nullptr;
    napi_create_array_with_length(env, length, &result);
    return result;
}

napi_value NAPIField(napi_env env, const char* field, size_t size) {
    napi_value result = nullptr;
    napi_create_string_utf8(env, field, strnlen(field, size), &result);
    return result;
}

napi_ref ReferenceTo(napi_env env, napi_value value) {
    napi_ref reference = nullptr;
    if (value == nullptr || napi_create_reference(env, value, 1, &reference) != napi_ok) return nullptr;
    return reference;
}

void ReleaseReference(napi_env env, napi_ref& reference) {
    if (reference != nullptr) napi_delete_reference(env, reference);
    reference = nullptr;
}

napi_value CallFunction(napi_env env, napi_ref function, size_t argc, const napi_value* argv) {
    if (env == nullptr || function == nullptr) return nullptr;
    napi_value callee = nullptr;
    if (napi_get_reference_value(env, function, &callee) != napi_ok) return nullptr;
    return CallFunctionValue(env, callee, argc, argv);
}

napi_value CallFunctionValue(napi_env env, napi_value function, size_t argc, const napi_value* argv) {
    napi_value global = nullptr;
    if (env == nullptr || function == nullptr || napi_get_global(env, &global) != napi_ok) return nullptr;
    napi_value result = nullptr;
    if (napi_call_function(env, global, function, argc, argv, &result) != napi_ok) return nullptr;
    return result;
}

}  // namespace pelx::napi
