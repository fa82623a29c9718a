// The members of JSON objects and the elements of JSON arrays.
#include <algorithm>

#include "containers.h"
#include "json_backend.h"

using namespace pelx;

namespace {

template <class Output>
int32_t readMember(const QOVAJsonObject* object, const char* key,
                   int32_t (*read)(const QOVAJsonObject*, Output*), Output* output) {
    if (output == nullptr) return QOVA_JSON_ER_INVALID_ARG;
    QOVAJsonObject* member = nullptr;
    if (const int32_t error = QOVA_Json_Obj_Get_Sub_Obj(object, key, &member)) return error;
    return read(member, output);
}

int32_t lengthOf(const QOVAJsonObject* array) {
    return static_cast<int32_t>(json_object_array_length(unwrap(array)));
}

/// Whether `container` is `value` or lies anywhere below it. Adding `value` into such a container makes a
/// cycle, which json-c neither sees nor survives: printing it never ends, and releasing it frees a value
/// twice. The walk keeps its own stack, as a parsed value may be nested far deeper than a thread's stack.
/// When the stack cannot grow, the answer is yes: an addition that cannot be proved safe is refused.
bool reaches(json_object* value, const json_object* container) {
    Vector<json_object*> pending;
    if (tryAppend(pending, value) == nullptr) return true;
    while (!pending.empty()) {
        json_object* next = pending.back();
        pending.pop_back();
        if (next == container) return true;
        if (json_object_is_type(next, json_type_object) != 0) {
            json_object_object_foreach(next, key, member) {
                (void)key;
                if (member != nullptr && tryAppend(pending, member) == nullptr) return true;
            }
        } else if (json_object_is_type(next, json_type_array) != 0) {
            const size_t length = json_object_array_length(next);
            for (size_t index = 0; index < length; ++index) {
                json_object* element = json_object_array_get_idx(next, index);
                if (element != nullptr && tryAppend(pending, element) == nullptr) return true;
            }
        }
    }
    return false;
}

}  // namespace

int32_t QOVA_Json_Obj_Get_length(const QOVAJsonObject* json_obj) {
    if (const int32_t error = checkJson(json_obj, json_type_object)) return error;
    return json_object_object_length(unwrap(json_obj));
}

int32_t QOVA_Json_Obj_Get_Key_Name(const QOVAJsonObject* json_obj, int32_t index, const char** key) {
    clearOutput(key);
    if (const int32_t error = checkJson(json_obj, json_type_object, index >= 0 && key != nullptr))
        return error;
    if (index >= json_object_object_length(unwrap(json_obj))) return QOVA_JSON_ER_NOT_FOUND;

    json_object_iterator member = json_object_iter_begin(unwrap(json_obj));
    for (int32_t step = 0; step < index; ++step) json_object_iter_next(&member);
    *key = json_object_iter_peek_name(&member);
    return QOVA_JSON_ER_NoERROR;
}

int32_t QOVA_Json_Obj_Get_Sub_Obj(const QOVAJsonObject* parent_obj, const char* key,
                                  QOVAJsonObject** value_obj) {
    clearOutput(value_obj);
    const bool argumentsValid = key != nullptr && value_obj != nullptr;
    if (const int32_t error = checkJson(parent_obj, json_type_object, argumentsValid)) return error;

    json_object* member = nullptr;
    if (json_object_object_get_ex(unwrap(parent_obj), key, &member) == 0) return QOVA_JSON_ER_NOT_FOUND;
    *value_obj = wrap(member);
    return QOVA_JSON_ER_NoERROR;
}

int32_t QOVA_Json_Obj_Get_Sub_Obj_Int(const QOVAJsonObject* obj, const char* key, int32_t* int_value) {
    return readMember(obj, key, QOVA_Json_Obj_Get_Int, int_value);
}

int32_t QOVA_Json_Obj_Get_Sub_Obj_Bool(const QOVAJsonObject* obj, const char* key, int32_t* bool_value) {
    return readMember(obj, key, QOVA_Json_Obj_Get_Bool, bool_value);
}

int32_t QOVA_Json_Obj_Get_Sub_Obj_Double(const QOVAJsonObject* obj, const char* key, double* double_value) {
    return readMember(obj, key, QOVA_Json_Obj_Get_Double, double_value);
}

int32_t QOVA_Json_Obj_Get_Sub_Obj_String(const QOVAJsonObject* obj, const char* key, const char** str_value) {
    return readMember(obj, key, QOVA_Json_Obj_Get_String, str_value);
}

int32_t QOVA_Json_Obj_Obj_Add(QOVAJsonObject* parent_obj, const char* key, QOVAJsonObject* value_obj) {
    const bool argumentsValid = key != nullptr && value_obj != nullptr;
    if (const int32_t error = checkJson(parent_obj, json_type_object, argumentsValid)) return error;
    if (reaches(unwrap(value_obj), unwrap(parent_obj))) return QOVA_JSON_ER_ADD_FAILED;
    const bool added = json_object_object_add(unwrap(parent_obj), key, unwrap(value_obj)) == 0;
    return added ? QOVA_JSON_ER_NoERROR : QOVA_JSON_ER_ADD_FAILED;
}

int32_t QOVA_Json_Obj_Obj_Remove(QOVAJsonObject* json_obj, const char* key) {
    QOVAJsonObject* member = nullptr;
    if (const int32_t error = QOVA_Json_Obj_Get_Sub_Obj(json_obj, key, &member)) return error;
    json_object_object_del(unwrap(json_obj), key);
    return QOVA_JSON_ER_NoERROR;
}

int32_t QOVA_Json_Obj_Get_Array_length(const QOVAJsonObject* array_obj) {
    if (const int32_t error = checkJson(array_obj, json_type_array)) return error;
    return lengthOf(array_obj);
}

int32_t QOVA_Json_Obj_Get_Array_Element(const QOVAJsonObject* array_obj, int32_t index,
                                        QOVAJsonObject** value_obj) {
    clearOutput(value_obj);
    const bool argumentsValid = index >= 0 && value_obj != nullptr;
    if (const int32_t error = checkJson(array_obj, json_type_array, argumentsValid)) return error;
    *value_obj = wrap(json_object_array_get_idx(unwrap(array_obj), index));
    return *value_obj != nullptr ? QOVA_JSON_ER_NoERROR : QOVA_JSON_ER_NOT_FOUND;
}

int32_t QOVA_Json_Obj_Array_Add(QOVAJsonObject* array_obj, QOVAJsonObject* value_obj) {
    if (const int32_t error = checkJson(array_obj, json_type_array, value_obj != nullptr)) return error;
    if (reaches(unwrap(value_obj), unwrap(array_obj))) return QOVA_JSON_ER_ADD_FAILED;
    const bool added = json_object_array_add(unwrap(array_obj), unwrap(value_obj)) == 0;
    return added ? QOVA_JSON_ER_NoERROR : QOVA_JSON_ER_ADD_FAILED;
}

int32_t QOVA_Json_Obj_Array_Insert(QOVAJsonObject* array_obj, int32_t index, QOVAJsonObject* value_obj) {
    const bool argumentsValid = index >= 0 && value_obj != nullptr;
    if (const int32_t error = checkJson(array_obj, json_type_array, argumentsValid)) return error;
    const int32_t length = lengthOf(array_obj);
    if (index > length) return QOVA_JSON_ER_OUT_OF_RANGE;

    // Only the append can fail, and it comes before any element moves.
    if (const int32_t error = QOVA_Json_Obj_Array_Add(array_obj, value_obj)) return error;
    void** elements = json_object_get_array(unwrap(array_obj))->array;
    std::rotate(elements + index, elements + length, elements + length + 1);
    return QOVA_JSON_ER_NoERROR;
}

int32_t QOVA_Json_Obj_Array_Delete(QOVAJsonObject* array_obj, int32_t index, int32_t count) {
    if (const int32_t error = checkJson(array_obj, json_type_array, index >= 0)) return error;
    if (index >= lengthOf(array_obj)) return QOVA_JSON_ER_OUT_OF_RANGE;
    const bool deleted = count >= 0 && json_object_array_del_idx(unwrap(array_obj), index, count) == 0;
    return deleted ? QOVA_JSON_ER_NoERROR : QOVA_JSON_ER_NOT_FOUND;
}
