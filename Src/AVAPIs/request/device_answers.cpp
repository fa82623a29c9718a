// The device's answers: the JSON form echoes the request's serial, the record form is a fixed record and
// its variable part. What an answer carries (tokens, keys, JSON texts) is never logged. Under the
// connection lock, on the read thread or on the thread of a send function.
#include "request/device_answers.h"

#include <cstring>

#include "allocation.h"
#include "bytes.h"
#include "pelx/crypto.h"
#include "qova_log.h"
#include "request/json_text.h"
#include "send/send_queues.h"

namespace pelx::av {

namespace {

constexpr LogSource kLog{MODULE_AV, "AV"};

/// Queues what a writer made, which this frees.
int32_t queue(AVConn* conn, uint32_t op, int32_t made, char* data, uint32_t size) {
    const Block<char> owned(data);
    if (made != 0) return made;
    if (size >= static_cast<uint32_t>(kMaxIoMessageBytes)) return AV_ER_EXCEED_MAX_SIZE;
    return avPutRequestAckToIOFrameFifo(&conn->avInfo, op, data, static_cast<int32_t>(size));
}

int32_t queueJson(AVConn* conn, uint32_t op, JsonMessage& message) {
    char* data = nullptr;
    uint32_t size = 0;
    const int32_t made = message.finish(&data, &size);
    return queue(conn, op, made, data, size);
}

/// The record, in wire order already, and the bytes behind it.
template <class Record>
int32_t queueRecord(AVConn* conn, uint32_t op, const Record& record, Bytes tail = {}) {
    const size_t total = sizeof(Record) + tail.size();
    if (total >= static_cast<size_t>(kMaxIoMessageBytes)) return AV_ER_EXCEED_MAX_SIZE;
    Block<char> bytes = makeBlock<char>(total);
    if (!bytes) return AV_ER_MEM_INSUFF;
    ByteWriter writer(mutableBytesAt(bytes.get(), total));
    writer.write(record);
    writer.append(tail);
    return avPutRequestAckToIOFrameFifo(&conn->avInfo, op, bytes.get(), static_cast<int32_t>(total));
}

JsonMessage headed(AnswerTo to, int32_t error) {
    JsonMessage message;
    message.number("Serial", static_cast<int32_t>(to.serial)).number("ErrorCode", error);
    return message;
}

}  // namespace

int32_t answerToken(AVConn* conn, AnswerTo to, int32_t error, int32_t status, std::string_view token) {
    if (to.json) {
        JsonMessage message = headed(to, error);
        if (error == 0) {
            message.number("StatusCode", status)
                .number("TokenSize", static_cast<int32_t>(token.size() + 1))
                .text("Token", token);
        }
        return queueJson(conn, OPCODE_AV_REQUEST_TOKEN_ACK, message);
    }
    const bool carries = error == 0;
    RequestTokenAck record{.token_buff_size = carries ? static_cast<uint32_t>(token.size() + 1) : 0,
                           .status_code = status,
                           .error_code = error};
    RequestTokenAck_Swap(&record);
    // The token and its terminator.
    const Bytes tail = carries ? bytesAt(token.data(), token.size() + 1) : Bytes{};
    return queueRecord(conn, OPCODE_AV_REQUEST_TOKEN_ACK, record, tail);
}

int32_t answerTokenDelete(AVConn* conn, AnswerTo to, int32_t error, int32_t status) {
    if (to.json) {
        JsonMessage message = headed(to, error);
        if (error == 0) message.number("StatusCode", status);
        return queueJson(conn, OPCODE_AV_REQUEST_TOKEN_DELETE_ACK, message);
    }
    DeleteTokenAck record{.status_code = status, .error_code = error};
    DeleteTokenAck_Swap(&record);
    return queueRecord(conn, OPCODE_AV_REQUEST_TOKEN_DELETE_ACK, record);
}

int32_t answerIdentities(AVConn* conn, AnswerTo to, int32_t error, int32_t status,
                         const AvIdentity* identities, uint32_t count) {
    const uint64_t bodySize = uint64_t{count} * sizeof(AvIdentity);
    if (bodySize >= static_cast<uint64_t>(kMaxIoMessageBytes)) return AV_ER_EXCEED_MAX_SIZE;
    if (to.json) {
        JsonMessage message;
        message.number("Serial", static_cast<int32_t>(to.serial));
        if (error != 0) {
            message.number("ErrorCode", error);
            return queueJson(conn, OPCODE_AV_REQUEST_IDENTITY_ARRAY_ACK, message);
        }
        OwnedJson list(QOVA_Json_Obj_New_Empty_Array());
        bool listed = list != nullptr;
        for (uint32_t i = 0; listed && i < count; ++i) {
            const std::string_view text = pelx::textOf(identities[i].identity);
            Block<char> copy = makeBlock<char>(text.size() + 1);
            listed = copy != nullptr;
            if (!listed) break;
            text.copy(copy.get(), text.size());
            OwnedJson element(QOVA_Json_Obj_New_String(copy.get()));
            // The list owns an element once it is added.
            listed = element != nullptr && QOVA_Json_Obj_Array_Add(list.get(), element.get()) == 0;
            if (listed) static_cast<void>(element.release());
        }
        if (!listed) return AV_ER_MEM_INSUFF;
        message.number("StatusCode", status)
            .number("ErrorCode", 0)
            .number("IdentityCount", static_cast<int32_t>(count))
            .value("IdentityList", std::move(list));
        return queueJson(conn, OPCODE_AV_REQUEST_IDENTITY_ARRAY_ACK, message);
    }
    const bool carries = error == 0;
    SendIdentityArrayPacket record{.header_size = sizeof(SendIdentityArrayPacket),
                                   .body_size = carries ? static_cast<int32_t>(bodySize) : 0,
                                   .status_code = carries ? status : 0,
                                   .identiy_size = sizeof(AvIdentity),
                                   .count = carries ? static_cast<int32_t>(count) : 0,
                                   .error_code = error};
    SendIdentityArray_Swap(&record);
    const Bytes tail = carries && count > 0 ? bytesAt(identities, bodySize) : Bytes{};
    return queueRecord(conn, OPCODE_AV_REQUEST_IDENTITY_ARRAY_ACK, record, tail);
}

int32_t answerAbility(AVConn* conn, AnswerTo to, int32_t error, const uint8_t* ability, uint32_t size) {
    if (size >= static_cast<uint32_t>(kMaxIoMessageBytes)) return AV_ER_EXCEED_MAX_SIZE;
    if (to.json) {
        JsonMessage message = headed(to, error);
        if (error == 0) {
            char* text = nullptr;
            const int32_t encoded = QOVA3rdBase64Encode(ability, size, &text);
            const Block<char> owned(text);
            if (encoded < 0) {
                LOG_W("QOVA3rdBase64Encode [%d]", encoded);
                return AV_ER_MEM_INSUFF;
            }
            message.text("Ability", text != nullptr ? text : "");
        }
        return queueJson(conn, OPCODE_AV_REQUEST_ABILITY_ACK, message);
    }
    const bool carries = error == 0;
    RequestAbilityAck record{.header_size = carries ? static_cast<int32_t>(sizeof(RequestAbilityAck)) : 0,
                             .error_code = error,
                             .ability_size = carries ? static_cast<int32_t>(size) : 0};
    RequestAbilityAck_Swap(&record);
    const Bytes tail = carries && size > 0 ? bytesAt(ability, size) : Bytes{};
    return queueRecord(conn, OPCODE_AV_REQUEST_ABILITY_ACK, record, tail);
}

int32_t answerPassword(AVConn* conn, AnswerTo to, int32_t error, bool accepted, std::string_view key) {
    if (to.json) {
        JsonMessage message = headed(to, error);
        if (error == 0) message.text("PELXAuthKey", key);
        return queueJson(conn, OPCODE_AV_REQUEST_CHANGE_PWD_ACK, message);
    }
    RequestChangePasswordAck record{.header_size = sizeof(RequestChangePasswordAck),
                                    .error_code = error,
                                    .new_pelx_authkey_size = error == 0 ? int32_t{kAuthKeyFieldSize} : 0};
    RequestChangePasswordAck_Swap(&record);
    if (!accepted) return queueRecord(conn, OPCODE_AV_REQUEST_CHANGE_PWD_ACK, record);
    // An accepted change always carries the field: the key, or zeros when the core refused it.
    char field[kAuthKeyFieldSize] = {};
    if (error == 0) key.substr(0, kAuthKeyLength).copy(field, kAuthKeyLength);
    const int32_t result = queueRecord(conn, OPCODE_AV_REQUEST_CHANGE_PWD_ACK, record, bytesOf(field));
    std::memset(field, 0, sizeof field);
    return result;
}

int32_t answerJson(AVConn* conn, AnswerTo to, int32_t error, std::string_view text) {
    if (to.json) {
        JsonMessage message = headed(to, error);
        if (error == 0) message.text("JsonResponse", text);
        return queueJson(conn, OPCODE_AV_REQUEST_JSON_ACK, message);
    }
    const bool carries = error == 0;
    RequestJsonAck record{.header_size = sizeof(RequestJsonAck),
                          .error_code = error,
                          .json_size = carries ? static_cast<int32_t>(text.size() + 1) : 0};
    RequestJsonAck_Swap(&record);
    const Bytes tail = carries ? bytesAt(text.data(), text.size() + 1) : Bytes{};
    return queueRecord(conn, OPCODE_AV_REQUEST_JSON_ACK, record, tail);
}

int32_t answerSetJson(AVConn* conn, int32_t error) {
    RequestSetJSONAck record{error};
    RequestSetJsonAck_Swap(&record);
    return queueRecord(conn, OPCODE_AV_REQUEST_SET_JSON_ACK, record);
}

}  // namespace pelx::av
