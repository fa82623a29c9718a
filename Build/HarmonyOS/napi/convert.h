// Conversions between script values and the library's values, with the fixed error texts. On the script
// thread only, in a method or in a callback's work that was handed over to it.
#ifndef PELX_NAPI_CONVERT_H
#define PELX_NAPI_CONVERT_H

#include <cstdint>
#include <cstdlib>
#include <memory>

#include "script_api.h"

namespace pelx::napi {

/// The conversions of one method call or one callback. The runtime refuses most calls while an error is
/// pending, so a failure is only noted here; the first one is thrown when the call is done, after every
/// other conversion, the library call and the outputs have run.
class Scope {
public:
    explicit Scope(napi_env env) : env_(env) {}
    Scope(const Scope&) = delete;
    Scope& operator=(const Scope&) = delete;

    napi_env env() const { return env_; }
    /// Keeps the first failure's text; later ones are dropped.
    void fail(const char* format, const char* name, const char* found = "");
    /// Throws the kept failure, if any, and hands back the result.
    napi_value finish(napi_value result);

private:
    static constexpr size_t kMessageBytes = 128;
    napi_env env_;
    bool failed_ = false;
    char message_[kMessageBytes] = {};
};

/// Frees what the system allocator gave; null is ignored.
inline void SafeFree(void* pointer) {
    if (pointer != nullptr) std::free(pointer);
}

struct FreeText {
    void operator()(char* text) const { SafeFree(text); }
};
/// A string copy from the system allocator.
using Text = std::unique_ptr<char, FreeText>;

/// A typed array's elements, in the script's own buffer; null and 0 when it could not be read.
template <typename T>
struct View {
    T* data = nullptr;
    uint32_t count = 0;
};

/// Learns from the runtime how it reports a typed array's length and address, for the typed-array readers.
/// Run once the module loads, on the loading thread.
void LearnTypedArrayRule(napi_env env);

const char* StrType(int type);
const char* StrTypedArrayType(int type);

bool CheckValueType(Scope& scope, napi_value value, napi_valuetype type, const char* name);
bool CheckIfArray(Scope& scope, napi_value value, const char* name);

Text GetString(Scope& scope, napi_value value);
int32_t GetInt32(Scope& scope, napi_value value);
uint32_t GetUInt32(Scope& scope, napi_value value);
/// The unchecked readers: a value of another type gives 0 and no error.
int32_t UncheckedInt32(Scope& scope, napi_value value);
uint32_t UncheckedUInt32(Scope& scope, napi_value value);

Text GetPropertyString(Scope& scope, napi_value object, const char* property);
int32_t GetPropertyInt32(Scope& scope, napi_value object, const char* property);
uint32_t GetPropertyUInt32(Scope& scope, napi_value object, const char* property);
napi_value GetPropertyFunction(Scope& scope, napi_value object, const char* property);

View<uint8_t> GetData(Scope& scope, napi_value value);
View<int32_t> GetInt32Data(Scope& scope, napi_value value);
View<uint32_t> GetUint32Data(Scope& scope, napi_value value);

Text GetStringFromArray(Scope& scope, napi_value array, uint32_t index = 0);
uint32_t GetArrayLength(Scope& scope, napi_value array);

void SetPropertyString(Scope& scope, napi_value object, const char* property, const char* text);
void SetPropertyInt32(Scope& scope, napi_value object, const char* property, int32_t value);
void SetPropertyUInt32(Scope& scope, napi_value object, const char* property, uint32_t value);
/// A fixed text field of a record, read up to its first zero and never past its end.
void SetPropertyField(Scope& scope, napi_value object, const char* property, const char* field, size_t size);
void SetArrayElement(Scope& scope, napi_value array, uint32_t index, napi_value value);
void SetArrayElementString(Scope& scope, napi_value array, uint32_t index, const char* text);
/// A fixed text field of a record, read up to its first zero and never past its end.
void SetArrayElementField(Scope& scope, napi_value array, uint32_t index, const char* field, size_t size);
void SetArrayElementInt32(Scope& scope, napi_value array, uint32_t index, int32_t value);
void SetArrayElementUInt32(Scope& scope, napi_value array, uint32_t index, uint32_t value);

napi_value NAPIInt32(napi_env env, int32_t value);
napi_value NAPIUInt32(napi_env env, uint32_t value);
napi_value NAPIDouble(napi_env env, double value);
napi_value NAPIString(napi_env env, const char* text);
napi_value NAPIArray(napi_env env, size_t length);
/// The text of a fixed field, up to its first zero and never past its end.
napi_value NAPIField(napi_env env, const char* field, size_t size);

/// A reference with a count of 1; null for a null value or one that the runtime refuses to reference.
napi_ref ReferenceTo(napi_env env, napi_value value);
/// Releases a reference that is set, and empties it.
void ReleaseReference(napi_env env, napi_ref& reference);

/// Calls the referenced function with the global object as receiver; null when there is no function or
/// the call failed, a thrown exception included.
napi_value CallFunction(napi_env env, napi_ref function, size_t argc, const napi_value* argv);
/// The same for a function at hand.
napi_value CallFunctionValue(napi_env env, napi_value function, size_t argc, const napi_value* argv);

}  // namespace pelx::napi

#endif
