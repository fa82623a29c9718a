// Ownership of JSON values inside the library, so that an early return frees them.
#pragma once

#include "pelx/json.h"
#include "scope.h"

namespace pelx {

using OwnedJson = Handle<QOVAJsonObject, QOVA_Json_Obj_Release>;

/// QOVA_Json_Obj_Create_From_String into a guard, which is empty after a failure.
inline int32_t parseJson(const char* text, OwnedJson& value) {
    QOVAJsonObject* parsed = nullptr;
    const int32_t result = QOVA_Json_Obj_Create_From_String(text, &parsed);
    value.reset(parsed);
    return result;
}

/// Hands a value to an object, or frees it if that fails. An empty guard fails, so one check covers
/// making and adding: `addMember(object, "id", OwnedJson(QOVA_Json_Obj_New_Int(7)))`.
inline int32_t addMember(QOVAJsonObject* object, const char* key, OwnedJson value) {
    QOVAJsonObject* given = value.release();
    const int32_t result = QOVA_Json_Obj_Obj_Add(object, key, given);
    if (result != QOVA_JSON_ER_NoERROR) value.reset(given);
    return result;
}

}  // namespace pelx
