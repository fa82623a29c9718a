// The client's request calls: each checks what it is given, fills its record and sends it through its
// connection, holding the AV index for as long as it waits. The application's threads.
#include <cstring>

#include "cloud/cloud.h"
#include "module/call_ref.h"
#include "qova_log.h"
#include "request/request.h"

namespace {

using namespace pelx;
using namespace pelx::av;

constexpr LogSource kLog{MODULE_AV, "AV"};

constexpr size_t kIdentityField = kIdentityTextMax + 1;
constexpr size_t kDescriptionField = kDescriptionTextMax + 1;

bool fitsText(const char* text, size_t maxLength) {
    return strnlen(text, maxLength + 1) <= maxLength;
}

template <class Record>
int32_t send(int32_t avIndex, const char* name, uint32_t op, Record& record, uint32_t timeoutSec) {
    const CallRef av(avIndex, name);
    if (av.result() != 0) return av.result();
    return av->SendRequest(av.get(), op, reinterpret_cast<const char*>(&record), sizeof(record), timeoutSec);
}

template <size_t N>
void fill(char (&field)[N], const char* text) {
    const size_t length = strnlen(text, N - 1);
    std::memcpy(field, text, length);
    std::memset(field + length, 0, N - length);
}

}  // namespace

int32_t avClientRequestTokenWithIdentity(int32_t av_index, const char* identity,
                                         const char* identity_description, char* token,
                                         uint32_t token_buff_size, int32_t* status_code,
                                         uint32_t timeout_sec) {
    if (identity == nullptr || identity_description == nullptr || token == nullptr || status_code == nullptr)
        return AV_ER_INVALID_ARG;
    if (strnlen(identity, kIdentityField) >= kIdentityField ||
        strnlen(identity_description, kDescriptionField) >= kDescriptionField)
        return AV_ER_INVALID_ARG;
    RequestToken record{};
    fill(record.identity, identity);
    fill(record.identity_description, identity_description);
    record.token = token;
    record.token_buff_size = token_buff_size;
    record.status_code = status_code;
    return send(av_index, "avClientRequestTokenWithIdentity", OPCODE_AV_REQUEST_TOKEN, record, timeout_sec);
}

int32_t avClientRequestDeleteTokenWithIdentity(int32_t av_index, const char* identity, int32_t* status_code,
                                               uint32_t timeout_sec) {
    if (identity == nullptr || status_code == nullptr) return AV_ER_INVALID_ARG;
    if (strnlen(identity, kIdentityField) >= kIdentityField) return AV_ER_INVALID_ARG;
    RequestDeleteToken record{};
    fill(record.identity, identity);
    record.status_code = status_code;
    return send(av_index, "avClientRequestDeleteTokenWithIdentity", OPCODE_AV_REQUEST_TOKEN_DELETE, record,
                timeout_sec);
}

int32_t avClientRequestIdentityArray(int32_t av_index, AvIdentity** identities, uint32_t* identity_count,
                                     int32_t* status_code, uint32_t timeout_sec) {
    if (identities == nullptr || identity_count == nullptr || status_code == nullptr)
        return AV_ER_INVALID_ARG;
    *identities = nullptr;
    *identity_count = 0;
    RequestIdentity record{identities, identity_count, status_code};
    return send(av_index, "avClientRequestIdentityArray", OPCODE_AV_REQUEST_IDENTITY_ARRAY, record,
                timeout_sec);
}

int32_t avClientFreeIdentityArray(AvIdentity* identities) {
    if (identities == nullptr) return AV_ER_INVALID_ARG;
    qova_platform_free(identities);
    return 0;
}

int32_t avClientRequestServerAbility(int32_t av_index, uint8_t** ability, uint32_t* ability_size,
                                     uint32_t timeout_sec) {
    if (ability == nullptr || ability_size == nullptr) return AV_ER_INVALID_ARG;
    *ability = nullptr;
    *ability_size = 0;
    RequestAbility record{};
    const int32_t result =
        send(av_index, "avClientRequestServerAbility", OPCODE_AV_REQUEST_ABILITY, record, timeout_sec);
    if (result != 0) {
        qova_platform_free(record.ability);
        return result;
    }
    *ability = record.ability;
    *ability_size = static_cast<uint32_t>(record.ability_size);
    return 0;
}

int32_t avClientFreeServerAbility(uint8_t* ability) {
    if (ability == nullptr) return AV_ER_INVALID_ARG;
    qova_platform_free(ability);
    return 0;
}

int32_t avClientRequestChangeServerPassword(int32_t av_index, const char* account, const char* old_password,
                                            const char* new_password, char* new_pelx_authkey,
                                            uint32_t new_pelx_authkey_buff_size,
                                            uint32_t* new_pelx_authkey_actual_length, uint32_t timeout_sec) {
    if (account == nullptr || old_password == nullptr || new_password == nullptr ||
        new_pelx_authkey == nullptr || new_pelx_authkey_actual_length == nullptr ||
        new_pelx_authkey_buff_size <= kAuthKeyLength)
        return AV_ER_INVALID_ARG;
    if (!fitsText(account, kPasswordTextMax) || !fitsText(old_password, kPasswordTextMax) ||
        !fitsText(new_password, kPasswordTextMax))
        return AV_ER_INVALID_ARG;
    RequestChangePassword record{};
    fill(record.account, account);
    fill(record.old_password, old_password);
    fill(record.new_password, new_password);
    record.new_pelx_authkey = new_pelx_authkey;
    record.new_pelx_authkey_buff_size = new_pelx_authkey_buff_size;
    record.new_pelx_authkey_actual_length = new_pelx_authkey_actual_length;
    return send(av_index, "avClientRequestChangeServerPassword", OPCODE_AV_REQUEST_CHANGE_PWD, record,
                timeout_sec);
}

int32_t avSendJSONCtrlRequest(int32_t av_index, const char* json_request, QOVAJsonObject** json_response_obj,
                              uint32_t timeout_sec) {
    if (json_request == nullptr || json_response_obj == nullptr) return AV_ER_INVALID_ARG;
    *json_response_obj = nullptr;
    if (JsonCheckFormat(json_request) != 0) return AV_ER_JSON_FORMAT;
    const size_t length = std::strlen(json_request);
    if (length >= static_cast<size_t>(INT32_MAX)) return AV_ER_INVALID_ARG;
    SendJsonRequestData record{static_cast<int32_t>(length + 1), json_request, 0, nullptr};
    const int32_t result =
        send(av_index, "avSendJSONCtrlRequest", OPCODE_AV_REQUEST_JSON, record, timeout_sec);
    if (result == 0 && record.json_response != nullptr) {
        QOVAJsonObject* parsed = nullptr;
        if (QOVA_Json_Obj_Create_From_String(record.json_response, &parsed) == QOVA_JSON_ER_NoERROR)
            *json_response_obj = parsed;
    }
    qova_platform_free(record.json_response);
    return result;
}

int32_t avFreeJSONCtrlResponse(QOVAJsonObject* json_response_obj) {
    if (json_response_obj == nullptr) return AV_ER_INVALID_ARG;
    if (QOVA_Json_Obj_Release(json_response_obj) != QOVA_JSON_ER_NoERROR)
        LOG_W("[%s] [avFreeJSONCtrlResponse] release json response obj failed! @%d", __func__, __LINE__);
    return 0;
}
