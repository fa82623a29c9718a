// Making, parsing, printing, comparing and reading single JSON values.
#include <string_view>

#include "json_backend.h"
#include "scope.h"

using namespace pelx;

namespace {

using Reference = Handle<json_object, json_object_put>;

bool isContainer(const json_object* value) {
    const json_type type = json_object_get_type(value);
    return type == json_type_object || type == json_type_array;
}

template <class Number, class Reader>
int32_t readNumber(const QOVAJsonObject* value, json_type type, Reader read, Number* number) {
    if (const int32_t error = checkJson(value, type, number != nullptr)) return error;
    *number = read(unwrap(value));
    return QOVA_JSON_ER_NoERROR;
}

/// Stores a text with the container. One that is stored already stays put unless it is out of date.
const char* keepText(json_object* container, std::string_view text) {
    auto* kept = static_cast<json_object*>(json_object_get_userdata(container));
    if (kept == nullptr || text != json_object_get_string(kept)) {
        kept = json_object_new_string_len(text.data(), static_cast<int>(text.size()));
        json_object_set_userdata(container, kept, [](json_object*, void* string) {
            json_object_put(static_cast<json_object*>(string));
        });
    }
    return json_object_get_string(kept);
}

/// A value has one print buffer, and a caller may still hold the compact text in it. So the spaced
/// text is printed into the buffer of an array put around the value for the moment.
const char* spacedText(json_object* container) {
    constexpr size_t kBracketLength = std::string_view("[ ").size();

    const Reference outer(json_object_new_array());
    if (!outer || json_object_array_add(outer.get(), container) != 0) return nullptr;
    json_object_get(container);

    size_t length = 0;
    const char* text = json_object_to_json_string_length(outer.get(), JSON_C_TO_STRING_SPACED, &length);
    if (length < 2 * kBracketLength) return nullptr;
    return keepText(container, {text + kBracketLength, length - 2 * kBracketLength});
}

}  // namespace

QOVAJsonObject* QOVA_Json_Obj_New_Empty_Obj() {
    return wrap(json_object_new_object());
}

QOVAJsonObject* QOVA_Json_Obj_New_Empty_Array() {
    return wrap(json_object_new_array());
}

QOVAJsonObject* QOVA_Json_Obj_New_Bool(int32_t bool_value) {
    return wrap(json_object_new_boolean(bool_value != 0 ? 1 : 0));
}

QOVAJsonObject* QOVA_Json_Obj_New_Double(double double_value) {
    return wrap(json_object_new_double(double_value));
}

QOVAJsonObject* QOVA_Json_Obj_New_Int(int32_t int_value) {
    return wrap(json_object_new_int(int_value));
}

QOVAJsonObject* QOVA_Json_Obj_New_String(const char* string_value) {
    return string_value != nullptr ? wrap(json_object_new_string(string_value)) : nullptr;
}

int32_t QOVA_Json_Obj_Create_From_String(const char* json_str, QOVAJsonObject** json_obj) {
    if (json_str == nullptr || json_obj == nullptr) return QOVA_JSON_ER_INVALID_ARG;
    *json_obj = nullptr;

    // json-c leaves the error untouched when it has no memory for its parser.
    json_tokener_error error = json_tokener_error_parse_eof;
    Reference value(json_tokener_parse_verbose(json_str, &error));
    if (error != json_tokener_success) return QOVA_JSON_ER_INVALID_ARG;
    if (!isContainer(value.get())) return QOVA_JSON_ER_WRONG_TYPE;
    *json_obj = wrap(value.release());
    return QOVA_JSON_ER_NoERROR;
}

const char* QOVA_Json_Obj_To_String(const QOVAJsonObject* json_obj) {
    return json_object_to_json_string_ext(unwrap(json_obj), JSON_C_TO_STRING_PLAIN);
}

int32_t QOVA_Json_Obj_Clone_Obj(const QOVAJsonObject* origin_obj, QOVAJsonObject** new_obj) {
    clearOutput(new_obj);
    if (origin_obj == nullptr || new_obj == nullptr) return QOVA_JSON_ER_INVALID_ARG;
    if (const char* text = QOVA_Json_Obj_To_String(origin_obj)) *new_obj = wrap(json_tokener_parse(text));
    return *new_obj != nullptr ? QOVA_JSON_ER_NoERROR : QOVA_JSON_ER_COPY_FAILED;
}

int32_t QOVA_Json_Obj_Equal(const QOVAJsonObject* obj1, const QOVAJsonObject* obj2, int32_t* equal) {
    if (obj1 == nullptr || obj2 == nullptr || equal == nullptr) return QOVA_JSON_ER_INVALID_ARG;
    *equal = json_object_equal(unwrap(obj1), unwrap(obj2));
    return QOVA_JSON_ER_NoERROR;
}

int32_t QOVA_Json_Obj_Release(QOVAJsonObject* root_obj) {
    const bool freed = json_object_put(unwrap(root_obj)) == 1;
    return freed ? QOVA_JSON_ER_NoERROR : QOVA_JSON_ER_INVALID_ARG;
}

int32_t QOVA_Json_Obj_Get_Type(const QOVAJsonObject* value_obj) {
    if (value_obj == nullptr) return QOVA_JSON_ER_INVALID_ARG;
    return json_object_get_type(unwrap(value_obj));  // QOVAJsonType has json-c's numbers
}

int32_t QOVA_Json_Obj_Get_Bool(const QOVAJsonObject* value_obj, int32_t* bool_value) {
    return readNumber(value_obj, json_type_boolean, json_object_get_boolean, bool_value);
}

int32_t QOVA_Json_Obj_Get_Double(const QOVAJsonObject* value_obj, double* double_value) {
    return readNumber(value_obj, json_type_double, json_object_get_double, double_value);
}

int32_t QOVA_Json_Obj_Get_Int(const QOVAJsonObject* value_obj, int32_t* int_value) {
    return readNumber(value_obj, json_type_int, json_object_get_int, int_value);
}

int32_t QOVA_Json_Obj_Get_String(const QOVAJsonObject* value_obj, const char** str_value) {
    clearOutput(str_value);
    if (value_obj == nullptr || str_value == nullptr) return QOVA_JSON_ER_INVALID_ARG;
    json_object* value = unwrap(value_obj);
    *str_value = isContainer(value) ? spacedText(value) : json_object_get_string(value);
    return *str_value != nullptr ? QOVA_JSON_ER_NoERROR : QOVA_JSON_ER_COPY_FAILED;
}
