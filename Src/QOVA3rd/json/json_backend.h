// What the JSON sources share: a QOVAJsonObject is a json-c value under another name.
// All of it runs on the caller's thread and keeps no state.
#pragma once

#include <json-c/json.h>

#include "pelx/json.h"

namespace pelx {

/// Drops const because json-c prints a value into a buffer inside that value.
inline json_object* unwrap(const QOVAJsonObject* value) {
    return reinterpret_cast<json_object*>(const_cast<QOVAJsonObject*>(value));
}

inline QOVAJsonObject* wrap(json_object* value) {
    return reinterpret_cast<QOVAJsonObject*>(value);
}

/// The opening check of a call: its arguments first, then the type of the value that it works on.
inline int32_t checkJson(const QOVAJsonObject* value, json_type type, bool otherArgumentsValid = true) {
    if (value == nullptr || !otherArgumentsValid) return QOVA_JSON_ER_INVALID_ARG;
    return json_object_is_type(unwrap(value), type) != 0 ? QOVA_JSON_ER_NoERROR : QOVA_JSON_ER_WRONG_TYPE;
}

template <class T>
void clearOutput(T** output) {
    if (output != nullptr) *output = nullptr;
}

}  // namespace pelx
