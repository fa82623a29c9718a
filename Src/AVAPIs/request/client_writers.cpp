// The client's requests in both forms: the JSON form towards peers that read it, fixed records towards
// older ones. The caller's thread, under the connection lock. Nothing a request carries is logged.
#include <cstring>
#include <string_view>

#include "allocation.h"
#include "bytes.h"
#include "qova_log.h"
#include "request/json_text.h"
#include "request/request.h"

namespace {

using namespace pelx;
using namespace pelx::av;

constexpr LogSource kLog{MODULE_AV, "AV"};

/// A record-form message: the record, already in wire order, then the texts behind it, each with its
/// terminator. The buffer is zeroed first, so what follows a text in its field is zero.
template <class Record>
int32_t recordMessage(const Record& record, std::initializer_list<std::string_view> texts, char** data,
                      uint32_t* size) {
    size_t total = sizeof(Record);
    for (const std::string_view text : texts) total += text.size() + 1;
    Block<char> bytes = makeBlock<char>(total);
    if (!bytes) return AV_ER_MEM_INSUFF;
    ByteWriter writer(mutableBytesAt(bytes.get(), total));
    writer.write(record);
    for (const std::string_view text : texts) {
        writer.append(bytesAt(text.data(), text.size()));
        writer.zeros(1);
    }
    *data = bytes.release();
    *size = static_cast<uint32_t>(total);
    return 0;
}

bool missing(const void* info, char** data, uint32_t* size) {
    return info == nullptr || data == nullptr || size == nullptr;
}

}  // namespace

int32_t _gen_token_request_json_data(AVInfo_t* info, uint32_t serial, const RequestToken* record, char** data,
                                     uint32_t* data_size) {
    if (missing(info, data, data_size) || record == nullptr) return AV_ER_INVALID_ARG;
    JsonMessage message;
    message.number("Serial", static_cast<int32_t>(serial))
        .number("TokenBuffSize", static_cast<int32_t>(record->token_buff_size))
        .text("Identity", textOf(record->identity))
        .text("IdentityDescription", textOf(record->identity_description));
    const int32_t result = message.finish(data, data_size);
    if (result == 0) LOG_D("gen token request, serial[%d] size[%d]", serial, *data_size);
    return result;
}

int32_t _gen_token_request_data(AVInfo_t* info, const RequestToken* record, char** data,
                                uint32_t* data_size) {
    if (missing(info, data, data_size) || record == nullptr) return AV_ER_INVALID_ARG;
    RequestTokenPacket packet{};
    packet.header_size = sizeof(packet);
    copyText(packet.identity, textOf(record->identity));
    copyText(packet.identity_description, textOf(record->identity_description));
    packet.token_buff_size = record->token_buff_size;
    RequestToken_Swap(&packet);
    const int32_t result = recordMessage(packet, {}, data, data_size);
    if (result == 0) LOG_D("gen token request, size[%d]", *data_size);
    return result;
}

int32_t _gen_token_delete_request_json_data(AVInfo_t* info, uint32_t serial, const RequestDeleteToken* record,
                                            char** data, uint32_t* data_size) {
    if (missing(info, data, data_size) || record == nullptr) return AV_ER_INVALID_ARG;
    JsonMessage message;
    message.number("Serial", static_cast<int32_t>(serial)).text("Identity", textOf(record->identity));
    const int32_t result = message.finish(data, data_size);
    if (result == 0) LOG_D("gen token delete request, serial[%d] size[%d]", serial, *data_size);
    return result;
}

int32_t _gen_token_delete_request_data(AVInfo_t* info, const RequestDeleteToken* record, char** data,
                                       uint32_t* data_size) {
    if (missing(info, data, data_size) || record == nullptr) return AV_ER_INVALID_ARG;
    RequestDeleteTokenPacket packet{};
    packet.header_size = sizeof(packet);
    copyText(packet.identity, textOf(record->identity));
    RequestDeleteToken_Swap(&packet);
    const int32_t result = recordMessage(packet, {}, data, data_size);
    if (result == 0) LOG_D("gen token delete request, size[%d]", *data_size);
    return result;
}

int32_t _gen_identity_array_request_json_data(AVInfo_t* info, uint32_t serial, char** data,
                                              uint32_t* data_size) {
    if (missing(info, data, data_size)) return AV_ER_INVALID_ARG;
    JsonMessage message;
    message.number("Serial", static_cast<int32_t>(serial));
    const int32_t result = message.finish(data, data_size);
    if (result == 0) LOG_D("gen identity array request, serial[%d] size[%d]", serial, *data_size);
    return result;
}

int32_t _gen_identity_array_request_data(AVInfo_t* info, char** data, uint32_t* data_size) {
    if (missing(info, data, data_size)) return AV_ER_INVALID_ARG;
    RequestIdentityArrayPacket packet{sizeof(RequestIdentityArrayPacket)};
    RequestIdentityArray_Swap(&packet);
    const int32_t result = recordMessage(packet, {}, data, data_size);
    if (result == 0) LOG_D("gen identity array request, size[%d]", *data_size);
    return result;
}

int32_t _gen_ability_request_json_data(AVInfo_t* info, uint32_t serial, char** data, uint32_t* data_size) {
    if (missing(info, data, data_size)) return AV_ER_INVALID_ARG;
    JsonMessage message;
    message.number("Serial", static_cast<int32_t>(serial));
    const int32_t result = message.finish(data, data_size);
    if (result == 0) LOG_D("gen ability request, serial[%d] size[%d]", serial, *data_size);
    return result;
}

int32_t _gen_ability_request_data(AVInfo_t* info, char** data, uint32_t* data_size) {
    if (missing(info, data, data_size)) return AV_ER_INVALID_ARG;
    RequestAbilityPacket packet{sizeof(RequestAbilityPacket)};
    RequestAbility_Swap(&packet);
    const int32_t result = recordMessage(packet, {}, data, data_size);
    if (result == 0) LOG_D("gen ability request, size[%d]", *data_size);
    return result;
}

int32_t _gen_change_password_request_json_data(AVInfo_t* info, uint32_t serial,
                                               const RequestChangePassword* record, char** data,
                                               uint32_t* data_size) {
    if (missing(info, data, data_size) || record == nullptr) return AV_ER_INVALID_ARG;
    JsonMessage message;
    message.number("Serial", static_cast<int32_t>(serial))
        .text("Account", textOf(record->account))
        .text("OldPassword", textOf(record->old_password))
        .text("NewPassword", textOf(record->new_password));
    const int32_t result = message.finish(data, data_size);
    if (result == 0) LOG_D("gen change password request, serial[%d] size[%d]", serial, *data_size);
    return result;
}

int32_t _gen_change_password_request_data(AVInfo_t* info, const RequestChangePassword* record, char** data,
                                          uint32_t* data_size) {
    if (missing(info, data, data_size) || record == nullptr) return AV_ER_INVALID_ARG;
    const std::string_view account = textOf(record->account);
    const std::string_view oldPassword = textOf(record->old_password);
    const std::string_view newPassword = textOf(record->new_password);
    RequestChangePasswordPacket packet{.header_size = sizeof(RequestChangePasswordPacket),
                                       .account_size = static_cast<int32_t>(account.size() + 1),
                                       .old_password_size = static_cast<int32_t>(oldPassword.size() + 1),
                                       .new_password_size = static_cast<int32_t>(newPassword.size() + 1)};
    RequestChangePassword_Swap(&packet);
    const int32_t result = recordMessage(packet, {account, oldPassword, newPassword}, data, data_size);
    if (result == 0) LOG_D("gen change password request, size[%d]", *data_size);
    return result;
}

int32_t _gen_json_request_json_data(AVInfo_t* info, uint32_t serial, const SendJsonRequestData* record,
                                    char** data, uint32_t* data_size) {
    if (missing(info, data, data_size) || record == nullptr || record->json_request == nullptr)
        return AV_ER_INVALID_ARG;
    JsonMessage message;
    message.number("Serial", static_cast<int32_t>(serial)).text("JsonRequest", record->json_request);
    const int32_t result = message.finish(data, data_size);
    if (result == 0) LOG_D("gen json request, serial[%d] size[%d]", serial, *data_size);
    return result;
}

int32_t _gen_json_request_data(AVInfo_t* info, const SendJsonRequestData* record, char** data,
                               uint32_t* data_size) {
    if (missing(info, data, data_size) || record == nullptr || record->json_request == nullptr)
        return AV_ER_INVALID_ARG;
    const std::string_view text(record->json_request);
    RequestJsonPacket packet{.header_size = sizeof(RequestJsonPacket),
                             .json_size = static_cast<int32_t>(text.size() + 1)};
    RequestJson_Swap(&packet);
    const int32_t result = recordMessage(packet, {text}, data, data_size);
    if (result == 0) LOG_D("gen json request, size[%d]", *data_size);
    return result;
}

// Each request goes in the form that the peer reads.

int32_t _gen_token_request(AVConn* conn, uint32_t serial, const RequestToken* record, char** data,
                           uint32_t* size) {
    if (conn == nullptr) return AV_ER_INVALID_ARG;
    return _is_remote_support_json_request(conn)
               ? _gen_token_request_json_data(&conn->avInfo, serial, record, data, size)
               : _gen_token_request_data(&conn->avInfo, record, data, size);
}

int32_t _gen_token_delete_request(AVConn* conn, uint32_t serial, const RequestDeleteToken* record,
                                  char** data, uint32_t* size) {
    if (conn == nullptr) return AV_ER_INVALID_ARG;
    return _is_remote_support_json_request(conn)
               ? _gen_token_delete_request_json_data(&conn->avInfo, serial, record, data, size)
               : _gen_token_delete_request_data(&conn->avInfo, record, data, size);
}

int32_t _gen_identity_array_request(AVConn* conn, uint32_t serial, char** data, uint32_t* size) {
    if (conn == nullptr) return AV_ER_INVALID_ARG;
    return _is_remote_support_json_request(conn)
               ? _gen_identity_array_request_json_data(&conn->avInfo, serial, data, size)
               : _gen_identity_array_request_data(&conn->avInfo, data, size);
}

int32_t _gen_ability_request(AVConn* conn, uint32_t serial, char** data, uint32_t* size) {
    if (conn == nullptr) return AV_ER_INVALID_ARG;
    return _is_remote_support_json_request(conn)
               ? _gen_ability_request_json_data(&conn->avInfo, serial, data, size)
               : _gen_ability_request_data(&conn->avInfo, data, size);
}

int32_t _gen_change_password_request(AVConn* conn, uint32_t serial, const RequestChangePassword* record,
                                     char** data, uint32_t* size) {
    if (conn == nullptr) return AV_ER_INVALID_ARG;
    return _is_remote_support_json_request(conn)
               ? _gen_change_password_request_json_data(&conn->avInfo, serial, record, data, size)
               : _gen_change_password_request_data(&conn->avInfo, record, data, size);
}

int32_t _gen_json_request(AVConn* conn, uint32_t serial, const SendJsonRequestData* record, char** data,
                          uint32_t* size) {
    if (conn == nullptr) return AV_ER_INVALID_ARG;
    return _is_remote_support_json_request(conn)
               ? _gen_json_request_json_data(&conn->avInfo, serial, record, data, size)
               : _gen_json_request_data(&conn->avInfo, record, data, size);
}
