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

int32_t finishJson(JsonMessage& message, char** data, uint32_t* size, const char* kind, uint32_t serial) {
    const int32_t result = message.finish(data, size);
    if (result == 0) LOG_D("gen %s request, serial[%d] size[%d]", kind, serial, *size);
    return result;
}

int32_t finishRecord(int32_t result, const uint32_t* size, const char* kind) {
    if (result == 0) LOG_D("gen %s request, size[%d]", kind, *size);
    return result;
}

bool missing(const void* conn, char** data, uint32_t* size) {
    return conn == nullptr || data == nullptr || size == nullptr;
}

}  // namespace

int32_t _gen_token_request(AVConn* conn, uint32_t serial, const RequestToken* record, char** data,
                           uint32_t* size) {
    if (missing(conn, data, size) || record == nullptr) return AV_ER_INVALID_ARG;
    if (_is_remote_support_json_request(conn)) {
        JsonMessage message;
        message.number("Serial", static_cast<int32_t>(serial))
            .number("TokenBuffSize", static_cast<int32_t>(record->token_buff_size))
            .text("Identity", textOf(record->identity))
            .text("IdentityDescription", textOf(record->identity_description));
        return finishJson(message, data, size, "token", serial);
    }
    RequestTokenPacket packet{};
    packet.header_size = sizeof(packet);
    copyText(packet.identity, textOf(record->identity));
    copyText(packet.identity_description, textOf(record->identity_description));
    packet.token_buff_size = record->token_buff_size;
    RequestToken_Swap(&packet);
    return finishRecord(recordMessage(packet, {}, data, size), size, "token");
}

int32_t _gen_token_delete_request(AVConn* conn, uint32_t serial, const RequestDeleteToken* record,
                                  char** data, uint32_t* size) {
    if (missing(conn, data, size) || record == nullptr) return AV_ER_INVALID_ARG;
    if (_is_remote_support_json_request(conn)) {
        JsonMessage message;
        message.number("Serial", static_cast<int32_t>(serial)).text("Identity", textOf(record->identity));
        return finishJson(message, data, size, "token delete", serial);
    }
    RequestDeleteTokenPacket packet{};
    packet.header_size = sizeof(packet);
    copyText(packet.identity, textOf(record->identity));
    RequestDeleteToken_Swap(&packet);
    return finishRecord(recordMessage(packet, {}, data, size), size, "token delete");
}

int32_t _gen_identity_array_request(AVConn* conn, uint32_t serial, char** data, uint32_t* size) {
    if (missing(conn, data, size)) return AV_ER_INVALID_ARG;
    if (_is_remote_support_json_request(conn)) {
        JsonMessage message;
        message.number("Serial", static_cast<int32_t>(serial));
        return finishJson(message, data, size, "identity array", serial);
    }
    RequestIdentityArrayPacket packet{sizeof(RequestIdentityArrayPacket)};
    RequestIdentityArray_Swap(&packet);
    return finishRecord(recordMessage(packet, {}, data, size), size, "identity array");
}

int32_t _gen_ability_request(AVConn* conn, uint32_t serial, char** data, uint32_t* size) {
    if (missing(conn, data, size)) return AV_ER_INVALID_ARG;
    if (_is_remote_support_json_request(conn)) {
        JsonMessage message;
        message.number("Serial", static_cast<int32_t>(serial));
        return finishJson(message, data, size, "ability", serial);
    }
    RequestAbilityPacket packet{sizeof(RequestAbilityPacket)};
    RequestAbility_Swap(&packet);
    return finishRecord(recordMessage(packet, {}, data, size), size, "ability");
}

int32_t _gen_change_password_request(AVConn* conn, uint32_t serial, const RequestChangePassword* record,
                                     char** data, uint32_t* size) {
    if (missing(conn, data, size) || record == nullptr) return AV_ER_INVALID_ARG;
    const std::string_view account = textOf(record->account);
    const std::string_view oldPassword = textOf(record->old_password);
    const std::string_view newPassword = textOf(record->new_password);
    if (_is_remote_support_json_request(conn)) {
        JsonMessage message;
        message.number("Serial", static_cast<int32_t>(serial))
            .text("Account", account)
            .text("OldPassword", oldPassword)
            .text("NewPassword", newPassword);
        return finishJson(message, data, size, "change password", serial);
    }
    RequestChangePasswordPacket packet{.header_size = sizeof(RequestChangePasswordPacket),
                                       .account_size = static_cast<int32_t>(account.size() + 1),
                                       .old_password_size = static_cast<int32_t>(oldPassword.size() + 1),
                                       .new_password_size = static_cast<int32_t>(newPassword.size() + 1)};
    RequestChangePassword_Swap(&packet);
    return finishRecord(recordMessage(packet, {account, oldPassword, newPassword}, data, size), size,
                        "change password");
}

int32_t _gen_json_request(AVConn* conn, uint32_t serial, const SendJsonRequestData* record, char** data,
                          uint32_t* size) {
    if (missing(conn, data, size) || record == nullptr || record->json_request == nullptr)
        return AV_ER_INVALID_ARG;
    const std::string_view text(record->json_request);
    if (_is_remote_support_json_request(conn)) {
        JsonMessage message;
        message.number("Serial", static_cast<int32_t>(serial)).text("JsonRequest", text);
        return finishJson(message, data, size, "json", serial);
    }
    RequestJsonPacket packet{.header_size = sizeof(RequestJsonPacket),
                             .json_size = static_cast<int32_t>(text.size() + 1)};
    RequestJson_Swap(&packet);
    return finishRecord(recordMessage(packet, {text}, data, size), size, "json");
}
