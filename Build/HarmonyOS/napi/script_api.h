// The few calls and types of the script runtime's native interface that the binding uses, declared weak:
// the library also runs in programs without a runtime, where each of these names resolves to null.
#ifndef PELX_NAPI_SCRIPT_API_H
#define PELX_NAPI_SCRIPT_API_H

#include <stddef.h>
#include <stdint.h>

extern "C" {

typedef struct napi_env__* napi_env;
typedef struct napi_value__* napi_value;
typedef struct napi_ref__* napi_ref;
typedef struct napi_callback_info__* napi_callback_info;

typedef int napi_status;
constexpr napi_status napi_ok = 0;  // every other status is a failure

typedef enum {
    napi_undefined,
    napi_null,
    napi_boolean,
    napi_number,
    napi_string,
    napi_symbol,
    napi_object,
    napi_function,
    napi_external,
    napi_bigint,
} napi_valuetype;

typedef enum {
    napi_int8_array,
    napi_uint8_array,
    napi_uint8_clamped_array,
    napi_int16_array,
    napi_uint16_array,
    napi_int32_array,
    napi_uint32_array,
    napi_float32_array,
    napi_float64_array,
    napi_bigint64_array,
    napi_biguint64_array,
} napi_typedarray_type;

typedef enum { napi_default = 0 } napi_property_attributes;

typedef struct napi_threadsafe_function__* napi_threadsafe_function;
typedef enum { napi_tsfn_nonblocking, napi_tsfn_blocking } napi_threadsafe_function_call_mode;
typedef void (*napi_finalize)(napi_env env, void* finalize_data, void* finalize_hint);
typedef void (*napi_threadsafe_function_call_js)(napi_env env, napi_value js_callback, void* context,
                                                 void* data);

typedef napi_value (*napi_callback)(napi_env env, napi_callback_info info);
typedef napi_value (*napi_addon_register_func)(napi_env env, napi_value exports);

typedef struct {
    const char* utf8name;
    napi_value name;
    napi_callback method;
    napi_callback getter;
    napi_callback setter;
    napi_value value;
    napi_property_attributes attributes;
    void* data;
} napi_property_descriptor;

typedef struct napi_module {
    int nm_version;
    unsigned int nm_flags;
    const char* nm_filename;
    napi_addon_register_func nm_register_func;
    const char* nm_modname;
    void* nm_priv;
    void* reserved[4];
} napi_module;

#define PELX_WEAK __attribute__((weak))

PELX_WEAK void napi_module_register(napi_module* mod);
PELX_WEAK napi_status napi_define_properties(napi_env env, napi_value object, size_t property_count,
                                             const napi_property_descriptor* properties);
PELX_WEAK napi_status napi_get_cb_info(napi_env env, napi_callback_info cbinfo, size_t* argc,
                                       napi_value* argv, napi_value* this_arg, void** data);
PELX_WEAK napi_status napi_typeof(napi_env env, napi_value value, napi_valuetype* result);
PELX_WEAK napi_status napi_is_array(napi_env env, napi_value value, bool* result);
PELX_WEAK napi_status napi_get_typedarray_info(napi_env env, napi_value typedarray,
                                               napi_typedarray_type* type, size_t* length, void** data,
                                               napi_value* arraybuffer, size_t* byte_offset);
PELX_WEAK napi_status napi_create_arraybuffer(napi_env env, size_t byte_length, void** data,
                                              napi_value* result);
PELX_WEAK napi_status napi_create_typedarray(napi_env env, napi_typedarray_type type, size_t length,
                                             napi_value arraybuffer, size_t byte_offset, napi_value* result);
PELX_WEAK napi_status napi_get_value_int32(napi_env env, napi_value value, int32_t* result);
PELX_WEAK napi_status napi_get_value_uint32(napi_env env, napi_value value, uint32_t* result);
PELX_WEAK napi_status napi_get_value_string_utf8(napi_env env, napi_value value, char* buf, size_t bufsize,
                                                 size_t* result);
PELX_WEAK napi_status napi_has_named_property(napi_env env, napi_value object, const char* utf8name,
                                              bool* result);
PELX_WEAK napi_status napi_get_named_property(napi_env env, napi_value object, const char* utf8name,
                                              napi_value* result);
PELX_WEAK napi_status napi_set_named_property(napi_env env, napi_value object, const char* utf8name,
                                              napi_value value);
PELX_WEAK napi_status napi_get_element(napi_env env, napi_value object, uint32_t index, napi_value* result);
PELX_WEAK napi_status napi_set_element(napi_env env, napi_value object, uint32_t index, napi_value value);
PELX_WEAK napi_status napi_get_array_length(napi_env env, napi_value value, uint32_t* result);
PELX_WEAK napi_status napi_create_int32(napi_env env, int32_t value, napi_value* result);
PELX_WEAK napi_status napi_create_uint32(napi_env env, uint32_t value, napi_value* result);
PELX_WEAK napi_status napi_create_double(napi_env env, double value, napi_value* result);
PELX_WEAK napi_status napi_create_string_utf8(napi_env env, const char* str, size_t length,
                                              napi_value* result);
PELX_WEAK napi_status napi_create_array_with_length(napi_env env, size_t length, napi_value* result);
PELX_WEAK napi_status napi_create_object(napi_env env, napi_value* result);
PELX_WEAK napi_status napi_throw_error(napi_env env, const char* code, const char* msg);
PELX_WEAK napi_status napi_create_reference(napi_env env, napi_value value, uint32_t initial_refcount,
                                            napi_ref* result);
PELX_WEAK napi_status napi_delete_reference(napi_env env, napi_ref ref);
PELX_WEAK napi_status napi_get_reference_value(napi_env env, napi_ref ref, napi_value* result);
PELX_WEAK napi_status napi_get_global(napi_env env, napi_value* result);
PELX_WEAK napi_status napi_get_undefined(napi_env env, napi_value* result);
PELX_WEAK napi_status napi_call_function(napi_env env, napi_value recv, napi_value func, size_t argc,
                                         const napi_value* argv, napi_value* result);

PELX_WEAK napi_status napi_is_exception_pending(napi_env env, bool* result);
PELX_WEAK napi_status napi_get_and_clear_last_exception(napi_env env, napi_value* result);
PELX_WEAK napi_status napi_throw(napi_env env, napi_value error);
PELX_WEAK napi_status napi_fatal_exception(napi_env env, napi_value error);
PELX_WEAK napi_status napi_create_threadsafe_function(napi_env env, napi_value func,
                                                      napi_value async_resource,
                                                      napi_value async_resource_name, size_t max_queue_size,
                                                      size_t initial_thread_count, void* thread_finalize_data,
                                                      napi_finalize thread_finalize_cb, void* context,
                                                      napi_threadsafe_function_call_js call_js_cb,
                                                      napi_threadsafe_function* result);
PELX_WEAK napi_status napi_call_threadsafe_function(napi_threadsafe_function func, void* data,
                                                    napi_threadsafe_function_call_mode is_blocking);
PELX_WEAK napi_status napi_unref_threadsafe_function(napi_env env, napi_threadsafe_function func);

#undef PELX_WEAK

/// With automatic length a text is read up to its terminator.
constexpr size_t NAPI_AUTO_LENGTH = SIZE_MAX;
}

#endif
