// The client's side of the answers: each is read and bounded in its form, paired with the request that
// waits for it, and its results go into that request's record. An answer writes nothing past the buffers
// and sizes that the caller stated: one that announces more than they hold fails the call with
// AV_ER_BUFPARA_MAXSIZE_INSUFF, and one whose sizes point past its own end is dropped. The read thread,
// under the connection lock.
#include <cstring>
#include <string_view>

#include "allocation.h"
#include "bytes.h"
#include "pelx/crypto.h"
#include "qova_log.h"
#include "request/json_text.h"
#include "request/request.h"
#include "request/request_list.h"

namespace {

using namespace pelx;
using namespace pelx::av;

constexpr LogSource kLog{MODULE_AV, "AV"};

constexpr int32_t kIdentityRecordSize = sizeof(AvIdentity);

/// An answer as its form gives it: the JSON object, or the record at the head of the body.
struct Answer {
    bool json = false;
    OwnedJson object;
    uint32_t serial = 0;
    int32_t error = 0;
};

/// The JSON form's object and serial; false when the answer is dropped.
bool readJsonAnswer(AVConn* conn, const uint8_t* body, uint32_t size, Answer& answer) {
    answer.json = true;
    if (!parseMessage(body, size, answer.object)) return false;
    if (const int32_t read = _get_request_serial(conn, answer.object.get(), &answer.serial); read != 0) {
        LOG_E("get request serial fail, ret[%d]", read);
        return false;
    }
    answer.error = numberOr(answer.object.get(), "ErrorCode", 0);
    return true;
}

/// The bytes [offset, offset + count) of the body, or nothing when they are not all inside it.
bool within(uint32_t size, int64_t offset, int64_t count) {
    return offset >= 0 && count >= 0 && offset + count <= static_cast<int64_t>(size);
}

/// The text in the bytes at offset, up to its terminator or the end of count.
std::string_view textAt(const uint8_t* body, int32_t offset, int32_t count) {
    const char* at = reinterpret_cast<const char*>(body + offset);
    return {at, strnlen(at, static_cast<size_t>(count))};
}

std::string_view jsonText(const Answer& answer, const char* key) {
    const char* text = memberText(answer.object.get(), key);
    return text != nullptr ? std::string_view(text) : std::string_view();
}

/// Pairs the answer with its request; null when none waits for it.
RequestItem* itemFor(AVConn* conn, uint32_t ackOp, const Answer& answer) {
    return _get_request_item(conn, conn->avInfo.m_pSBlockFIFORequestList, ackOp, answer.serial);
}

/// A text with its terminator into a caller's buffer of room bytes; false when it does not fit.
bool copyInto(char* buffer, uint32_t room, std::string_view text) {
    if (text.size() + 1 > room) return false;
    text.copy(buffer, text.size());
    buffer[text.size()] = '\0';
    return true;
}

}  // namespace

int32_t _handle_token_request_ack(AVConn* conn, const uint8_t* body, uint32_t size) {
    Answer answer;
    int32_t status = 0;
    std::string_view token;
    if (_is_remote_support_json_request(conn)) {
        if (!readJsonAnswer(conn, body, size, answer)) return 0;
        status = numberOr(answer.object.get(), "StatusCode", 0);
        token = jsonText(answer, "Token");
    } else {
        RequestTokenAck record{};
        if (!readRecord(body, size, record, RequestTokenAck_Swap)) return 0;
        const auto tokenSize = static_cast<int64_t>(record.token_buff_size);
        if (record.error_code == 0 && !within(size, sizeof(record), tokenSize)) return 0;
        answer.error = record.error_code;
        status = record.status_code;
        if (answer.error == 0)
            token = textAt(body, sizeof(record), static_cast<int32_t>(record.token_buff_size));
    }
    RequestItem* item = itemFor(conn, OPCODE_AV_REQUEST_TOKEN_ACK, answer);
    if (item == nullptr) return 0;
    auto* request = reinterpret_cast<RequestToken*>(item->buf);
    int32_t error = answer.error;
    if (error == 0 && !copyInto(request->token, request->token_buff_size, token))
        error = AV_ER_BUFPARA_MAXSIZE_INSUFF;
    if (error == 0) {
        request->token_buff_size = static_cast<uint32_t>(token.size() + 1);
        *request->status_code = status;
    }
    completeRequest(conn, item, error);
    return 0;
}

int32_t _handle_token_delete_request_ack(AVConn* conn, const uint8_t* body, uint32_t size) {
    Answer answer;
    int32_t status = 0;
    if (_is_remote_support_json_request(conn)) {
        if (!readJsonAnswer(conn, body, size, answer)) return 0;
        status = numberOr(answer.object.get(), "StatusCode", 0);
    } else {
        DeleteTokenAck record{};
        if (!readRecord(body, size, record, DeleteTokenAck_Swap)) return 0;
        answer.error = record.error_code;
        status = record.status_code;
    }
    RequestItem* item = itemFor(conn, OPCODE_AV_REQUEST_TOKEN_DELETE_ACK, answer);
    if (item == nullptr) return 0;
    if (answer.error == 0) *reinterpret_cast<RequestDeleteToken*>(item->buf)->status_code = status;
    completeRequest(conn, item, answer.error);
    return 0;
}

namespace {

/// The identities of a JSON answer: false when its count does not fit its list, which drops the answer.
/// A text longer than an AvIdentity holds fails the call.
bool jsonIdentities(const Answer& answer, Block<AvIdentity>& out, uint32_t& count, int32_t& error) {
    const int32_t announced = numberOr(answer.object.get(), "IdentityCount", 0);
    QOVAJsonObject* list = nullptr;
    QOVA_Json_Obj_Get_Sub_Obj(answer.object.get(), "IdentityList", &list);
    const int32_t listed = list != nullptr ? QOVA_Json_Obj_Get_Array_length(list) : 0;
    if (announced < 0 || listed < 0 || announced > listed) return false;
    count = static_cast<uint32_t>(announced);
    if (count == 0) return true;
    out = makeBlock<AvIdentity>(count);
    if (!out) {
        error = AV_ER_MEM_INSUFF;
        return true;
    }
    for (uint32_t i = 0; i < count; ++i) {
        QOVAJsonObject* element = nullptr;
        const char* text = nullptr;
        QOVA_Json_Obj_Get_Array_Element(list, static_cast<int32_t>(i), &element);
        if (element != nullptr) QOVA_Json_Obj_Get_String(element, &text);
        const std::string_view identity = text != nullptr ? text : "";
        if (identity.size() > kIdentityTextMax) {
            error = AV_ER_BUFPARA_MAXSIZE_INSUFF;
            return true;
        }
        identity.copy(out[i].identity, identity.size());
        out[i].length = static_cast<uint32_t>(identity.size());
    }
    return true;
}

/// The identities of a record answer, each checked to hold a terminated text whose length it states.
void recordIdentities(const uint8_t* body, uint32_t count, Block<AvIdentity>& out, int32_t& error) {
    if (count == 0) return;
    out = makeBlock<AvIdentity>(count);
    if (!out) {
        error = AV_ER_MEM_INSUFF;
        return;
    }
    std::memcpy(out.get(), body + sizeof(SendIdentityArrayPacket), size_t{count} * sizeof(AvIdentity));
    for (uint32_t i = 0; i < count; ++i) {
        const size_t length = strnlen(out[i].identity, sizeof(out[i].identity));
        if (length == sizeof(out[i].identity)) {
            error = AV_ER_BUFPARA_MAXSIZE_INSUFF;
            return;
        }
        out[i].length = static_cast<uint32_t>(length);
    }
}

}  // namespace

int32_t _handle_identity_array_request_ack(AVConn* conn, const uint8_t* body, uint32_t size) {
    Answer answer;
    Block<AvIdentity> identities;
    uint32_t count = 0;
    int32_t status = 0;
    int32_t localError = 0;
    if (_is_remote_support_json_request(conn)) {
        if (!readJsonAnswer(conn, body, size, answer)) return 0;
        if (answer.error == 0) {
            status = numberOr(answer.object.get(), "StatusCode", 0);
            if (!jsonIdentities(answer, identities, count, localError)) return 0;
        }
    } else {
        SendIdentityArrayPacket record{};
        if (!readRecord(body, size, record, SendIdentityArray_Swap)) return 0;
        answer.error = record.error_code;
        status = record.status_code;
        if (answer.error == 0) {
            const bool fits = record.count >= 0 && within(size, sizeof(record), record.body_size) &&
                              int64_t{record.count} * kIdentityRecordSize <= record.body_size;
            if (!fits) return 0;
            count = static_cast<uint32_t>(record.count);
            recordIdentities(body, count, identities, localError);
        }
    }
    RequestItem* item = itemFor(conn, OPCODE_AV_REQUEST_IDENTITY_ARRAY_ACK, answer);
    if (item == nullptr) return 0;
    // An answer that does not fit leaves the caller's outputs as they were.
    if (answer.error == 0 && localError != 0) {
        completeRequest(conn, item, localError);
        return 0;
    }
    auto* request = reinterpret_cast<RequestIdentity*>(item->buf);
    const int32_t error = answer.error;
    *request->identities = error == 0 ? identities.release() : nullptr;
    *request->identity_count = error == 0 ? count : 0;
    *request->status_code = answer.error == 0 || !answer.json ? status : 0;
    completeRequest(conn, item, error);
    return 0;
}

int32_t _handle_ability_request_ack(AVConn* conn, const uint8_t* body, uint32_t size) {
    Answer answer;
    Block<uint8_t> ability;
    int32_t abilitySize = 0;
    if (_is_remote_support_json_request(conn)) {
        if (!readJsonAnswer(conn, body, size, answer)) return 0;
        const std::string_view text = jsonText(answer, "Ability");
        if (answer.error == 0 && !text.empty()) {
            char* decoded = nullptr;
            abilitySize = QOVA3rdBase64Decode(text.data(), static_cast<uint32_t>(text.size()), &decoded);
            ability.reset(reinterpret_cast<uint8_t*>(decoded));
            // What is not Base64 gives no bytes.
            if (abilitySize <= 0) {
                ability.reset();
                abilitySize = 0;
            }
        }
    } else {
        RequestAbilityAck record{};
        if (!readRecord(body, size, record, RequestAbilityAck_Swap)) return 0;
        answer.error = record.error_code;
        if (answer.error == 0) {
            if (!within(size, record.header_size, record.ability_size)) return 0;
            abilitySize = record.ability_size;
            if (abilitySize > 0) {
                ability = makeBlock<uint8_t>(static_cast<size_t>(abilitySize));
                if (ability)
                    std::memcpy(ability.get(), body + record.header_size, static_cast<size_t>(abilitySize));
            }
        }
    }
    RequestItem* item = itemFor(conn, OPCODE_AV_REQUEST_ABILITY_ACK, answer);
    if (item == nullptr) return 0;
    auto* request = reinterpret_cast<RequestAbility*>(item->buf);
    int32_t error = answer.error;
    if (error == 0 && abilitySize > 0 && !ability) error = AV_ER_MEM_INSUFF;
    if (error == 0) {
        request->ability_size = abilitySize;
        request->ability = ability.release();
    }
    completeRequest(conn, item, error);
    return 0;
}

int32_t _handle_change_password_request_ack(AVConn* conn, const uint8_t* body, uint32_t size) {
    Answer answer;
    std::string_view key;
    if (_is_remote_support_json_request(conn)) {
        if (!readJsonAnswer(conn, body, size, answer)) return 0;
        key = jsonText(answer, "PELXAuthKey");
    } else {
        RequestChangePasswordAck record{};
        if (!readRecord(body, size, record, RequestChangePasswordAck_Swap)) return 0;
        answer.error = record.error_code;
        if (answer.error == 0) {
            if (!within(size, record.header_size, record.new_pelx_authkey_size)) return 0;
            key = textAt(body, record.header_size, record.new_pelx_authkey_size);
        }
    }
    RequestItem* item = itemFor(conn, OPCODE_AV_REQUEST_CHANGE_PWD_ACK, answer);
    if (item == nullptr) return 0;
    auto* request = reinterpret_cast<RequestChangePassword*>(item->buf);
    int32_t error = answer.error;
    if (error == 0 && !copyInto(request->new_pelx_authkey, request->new_pelx_authkey_buff_size, key))
        error = AV_ER_BUFPARA_MAXSIZE_INSUFF;
    if (error == 0) *request->new_pelx_authkey_actual_length = static_cast<uint32_t>(key.size());
    completeRequest(conn, item, error);
    return 0;
}

int32_t _handle_json_request_ack(AVConn* conn, const uint8_t* body, uint32_t size) {
    Answer answer;
    std::string_view text;
    bool hasText = false;
    if (_is_remote_support_json_request(conn)) {
        if (!readJsonAnswer(conn, body, size, answer)) return 0;
        const char* response = memberText(answer.object.get(), "JsonResponse");
        hasText = response != nullptr;
        if (hasText) text = response;
    } else {
        RequestJsonAck record{};
        if (!readRecord(body, size, record, RequestJsonAck_Swap)) return 0;
        answer.error = record.error_code;
        if (answer.error == 0) {
            if (!within(size, record.header_size, record.json_size)) return 0;
            hasText = record.json_size > 0;
            if (hasText) text = textAt(body, record.header_size, record.json_size);
        }
    }
    RequestItem* item = itemFor(conn, OPCODE_AV_REQUEST_JSON_ACK, answer);
    if (item == nullptr) return 0;
    auto* request = reinterpret_cast<SendJsonRequestData*>(item->buf);
    int32_t error = answer.error;
    if (error == 0 && hasText) {
        request->json_response = copyOut(text);
        if (request->json_response == nullptr) error = AV_ER_MEM_INSUFF;
        request->json_response_size = static_cast<int32_t>(text.size() + 1);
    }
    completeRequest(conn, item, error);
    return 0;
}
