// The JSON form's writing and reading, over the common JSON values. Texts of a message are never logged:
// they may hold passwords, tokens and keys.
#include "request/json_text.h"

#include <cstring>

#include "allocation.h"
#include "pelx/av.h"
#include "qova_log.h"

namespace pelx::av {

namespace {

constexpr LogSource kLog{MODULE_AV, "AV"};

}  // namespace

JsonMessage::JsonMessage() : object_(QOVA_Json_Obj_New_Empty_Obj()), ok_(object_ != nullptr) {}

JsonMessage& JsonMessage::number(const char* key, int32_t value) {
    return this->value(key, OwnedJson(QOVA_Json_Obj_New_Int(value)));
}

JsonMessage& JsonMessage::text(const char* key, std::string_view value) {
    Block<char> copy = makeBlock<char>(value.size() + 1);
    if (!copy) {
        ok_ = false;
        return *this;
    }
    value.copy(copy.get(), value.size());
    return this->value(key, OwnedJson(QOVA_Json_Obj_New_String(copy.get())));
}

JsonMessage& JsonMessage::value(const char* key, OwnedJson value) {
    ok_ = ok_ && addMember(object_.get(), key, std::move(value)) == QOVA_JSON_ER_NoERROR;
    return *this;
}

int32_t JsonMessage::finish(char** data, uint32_t* size) {
    const char* text = ok_ ? QOVA_Json_Obj_To_String(object_.get()) : nullptr;
    char* copy = text != nullptr ? copyOut(text) : nullptr;
    if (copy == nullptr) return AV_ER_MEM_INSUFF;
    *data = copy;
    *size = static_cast<uint32_t>(std::strlen(copy) + 1);
    return 0;
}

bool parseMessage(const uint8_t* body, uint32_t size, OwnedJson& out) {
    const bool terminated = body != nullptr && std::memchr(body, 0, size) != nullptr;
    if (!terminated || parseJson(reinterpret_cast<const char*>(body), out) != QOVA_JSON_ER_NoERROR) {
        LOG_W("Can't create json object from a message of %u bytes", size);
        out.reset();
        return false;
    }
    return true;
}

int32_t numberOr(const QOVAJsonObject* object, const char* key, int32_t fallback) {
    int32_t value = fallback;
    if (QOVA_Json_Obj_Get_Sub_Obj_Int(object, key, &value) != QOVA_JSON_ER_NoERROR) return fallback;
    return value;
}

const char* memberText(const QOVAJsonObject* object, const char* key) {
    const char* text = nullptr;
    if (QOVA_Json_Obj_Get_Sub_Obj_String(object, key, &text) != QOVA_JSON_ER_NoERROR) return nullptr;
    return text;
}

char* copyOut(std::string_view text) {
    Block<char> copy = makeBlock<char>(text.size() + 1);
    if (!copy) return nullptr;
    text.copy(copy.get(), text.size());
    return copy.release();
}

}  // namespace pelx::av
