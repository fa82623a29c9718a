// The device's handlers of the token, identity-list, ability and password-change requests: each reads its
// request in the form that the peer writes, asks the application through the connection's callback and
// answers at once, or leaves the answer to the send function that it hands on. The read thread, under the
// connection lock. No text of a request is logged.
#include <openssl/crypto.h>
#include <openssl/rand.h>

#include <cstring>
#include <string_view>

#include "allocation.h"
#include "bytes.h"
#include "pelx/core/device.h"
#include "qova_log.h"
#include "request/device_answers.h"
#include "request/json_text.h"
#include "request/request.h"

namespace {

using namespace pelx;
using namespace pelx::av;

constexpr LogSource kLog{MODULE_AV, "AV"};

constexpr char kKeyAlphabet[] = "0123456789abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ";
constexpr uint32_t kKeyAlphabetSize = sizeof(kKeyAlphabet) - 1;
/// The largest multiple of the alphabet's size in a byte: bytes at or above it are drawn again, so that
/// every character is as likely as any other.
constexpr uint32_t kUnbiasedBytes = 256 / kKeyAlphabetSize * kKeyAlphabetSize;

/// The token buffer that a request of any larger size gets.
constexpr uint32_t kTokenBufferMax = kTokenTextMax + 1;

/// A request as its form gives it: in the JSON form its object and serial.
struct Incoming {
    bool json = false;
    OwnedJson object;
    uint32_t serial = 0;

    AnswerTo to() const { return {json, serial}; }
};

/// False when the request is dropped, which the client learns only by its time-out.
bool readIncoming(AVConn* conn, const uint8_t* body, uint32_t size, Incoming& in) {
    in.json = _is_remote_support_json_request(conn);
    if (!in.json) return true;
    if (!parseMessage(body, size, in.object)) return false;
    if (const int32_t read = _get_request_serial(conn, in.object.get(), &in.serial); read != 0) {
        LOG_E("get request serial fail, ret[%d]", read);
        return false;
    }
    return true;
}

/// A text of the request cut to `limit` characters, copied so that it is terminated.
template <size_t N>
bool takeText(const char* text, char (&field)[N], size_t limit) {
    static_assert(N > 0);
    if (text == nullptr) return false;
    const size_t length = strnlen(text, std::min(limit, N - 1));
    std::memcpy(field, text, length);
    field[length] = '\0';
    return true;
}

/// A password-change text: present and at most 256 characters.
bool passwordText(const char* text, size_t room, std::string_view& out) {
    if (text == nullptr) return false;
    const size_t length = strnlen(text, room);
    if (length == room || length > kPasswordTextMax) return false;
    out = std::string_view(text, length);
    return true;
}

}  // namespace

bool GenerateKey(char* key, uint32_t key_length) {
    uint32_t filled = 0;
    while (filled < key_length) {
        uint8_t bytes[32];
        if (RAND_bytes(bytes, sizeof bytes) != 1) return false;
        for (const uint8_t byte : bytes) {
            if (byte >= kUnbiasedBytes || filled == key_length) continue;
            key[filled++] = kKeyAlphabet[byte % kKeyAlphabetSize];
        }
        OPENSSL_cleanse(bytes, sizeof bytes);
    }
    key[key_length] = '\0';
    return true;
}

int32_t _handle_token_request(AVConn* conn, const uint8_t* body, uint32_t size) {
    Incoming in;
    if (!readIncoming(conn, body, size, in)) return 0;
    char identity[kIdentityTextMax + 1] = {};
    char description[kDescriptionTextMax + 1] = {};
    uint32_t asked = 0;
    bool complete = false;
    if (in.json) {
        asked = static_cast<uint32_t>(numberOr(in.object.get(), "TokenBuffSize", 0));
        complete =
            takeText(memberText(in.object.get(), "Identity"), identity, kIdentityTextMax) &&
            takeText(memberText(in.object.get(), "IdentityDescription"), description, kDescriptionTextMax);
    } else {
        RequestTokenPacket record{};
        if (!readRecord(body, size, record, RequestToken_Swap)) return 0;
        asked = record.token_buff_size;
        complete = takeText(record.identity, identity, kIdentityTextMax) &&
                   takeText(record.identity_description, description, kDescriptionTextMax);
    }
    const IVemroAvTokenRequestCallback callback = conn->requests.token_request_callback;
    if (callback == nullptr) {
        LOG_D("Token request not support");
        return answerToken(conn, in.to(), AV_ER_REQUEST_NOT_HANDLED, 0, {});
    }
    if (!complete) return answerToken(conn, in.to(), AV_ER_INVALID_ARG, 0, {});
    const uint32_t offered = asked > kTokenTextMax ? kTokenBufferMax : asked;
    Block<char> token = makeBlock<char>(in.json ? kTokenBufferMax : offered + 1);
    if (!token) return answerToken(conn, in.to(), AV_ER_MEM_INSUFF, 0, {});
    const int32_t status = callback(&conn->avInterface.av, identity, description, token.get(), offered);
    const size_t length = strnlen(token.get(), offered);
    int32_t error = 0;
    if (length > kTokenTextMax) {
        LOG_E("OPCODE_AV_REQUEST_TOKEN: CRITICAL!! MEMORY OVERWRITE!!");
        error = AV_ER_TOKEN_TOO_LONG;
    } else if (length >= offered) {
        error = AV_ER_BUFPARA_MAXSIZE_INSUFF;
    }
    const int32_t result = answerToken(conn, in.to(), error, status, std::string_view(token.get(), length));
    OPENSSL_cleanse(token.get(), offered);
    return result;
}

int32_t _handle_token_delete_request(AVConn* conn, const uint8_t* body, uint32_t size) {
    Incoming in;
    if (!readIncoming(conn, body, size, in)) return 0;
    char identity[kIdentityTextMax + 1] = {};
    bool complete = false;
    if (in.json) {
        complete = takeText(memberText(in.object.get(), "Identity"), identity, kIdentityTextMax);
    } else {
        RequestDeleteTokenPacket record{};
        if (!readRecord(body, size, record, RequestDeleteToken_Swap)) return 0;
        complete = takeText(record.identity, identity, kIdentityTextMax);
    }
    const IVemroAvTokenDeleteCallback callback = conn->requests.token_delete_callback;
    if (callback == nullptr) {
        LOG_D("Token delete request not support");
        return answerTokenDelete(conn, in.to(), AV_ER_REQUEST_NOT_HANDLED, 0);
    }
    if (!complete) return answerTokenDelete(conn, in.to(), AV_ER_INVALID_ARG, 0);
    const int32_t status = callback(&conn->avInterface.av, identity);
    return answerTokenDelete(conn, in.to(), 0, status);
}

int32_t _handle_identity_array_request(AVConn* conn, const uint8_t* body, uint32_t size) {
    Incoming in;
    if (!readIncoming(conn, body, size, in)) return 0;
    RequestIdentityArrayPacket record{};
    if (!in.json && !readRecord(body, size, record, RequestIdentityArray_Swap)) return 0;
    const IVemroAvAvIdentityArrayRequestCallback callback = conn->requests.identity_array_request_callback;
    if (callback == nullptr) {
        LOG_D("Identity array request not support");
        return answerIdentities(conn, in.to(), AV_ER_REQUEST_NOT_HANDLED, 0, nullptr, 0);
    }
    if (in.json) {
        conn->avInfo.remote_request_serial = in.serial;
        callback(&conn->avInterface.av, HandleServSendIdentityArrayJsonData);
    } else {
        callback(&conn->avInterface.av, HandleServSendIdentityArray);
    }
    return 0;
}

int32_t _handle_ability_request(AVConn* conn, const uint8_t* body, uint32_t size) {
    Incoming in;
    if (!readIncoming(conn, body, size, in)) return 0;
    RequestAbilityPacket record{};
    if (!in.json && !readRecord(body, size, record, RequestAbility_Swap)) return 0;
    const IVemroAvAbilityRequestCallback callback = conn->requests.ability_request_callback;
    if (callback == nullptr) {
        LOG_D("Ability request not support");
        return answerAbility(conn, in.to(), AV_ER_REQUEST_NOT_HANDLED, nullptr, 0);
    }
    if (in.json) {
        conn->avInfo.remote_request_serial = in.serial;
        callback(&conn->avInterface.av, HandleServerSendAbilityJsonData);
    } else {
        callback(&conn->avInterface.av, HandleServerSendAbility);
    }
    return 0;
}

namespace {

struct PasswordChange {
    std::string_view account;
    std::string_view oldPassword;
    std::string_view newPassword;
};

/// The three texts behind the record, one after the other. False drops a record whose sizes point past
/// the frame; `complete` tells whether each text is present, terminated and short enough.
bool readPasswordRecord(const uint8_t* body, uint32_t size, PasswordChange& change, bool& complete) {
    RequestChangePasswordPacket record{};
    if (!readRecord(body, size, record, RequestChangePassword_Swap)) return false;
    const int64_t sizes[] = {record.account_size, record.old_password_size, record.new_password_size};
    int64_t at = record.header_size;
    for (const int64_t each : sizes) {
        if (each < 0 || at < 0) return false;
        at += each;
    }
    if (at > static_cast<int64_t>(size)) return false;
    std::string_view* texts[] = {&change.account, &change.oldPassword, &change.newPassword};
    at = record.header_size;
    complete = true;
    for (size_t i = 0; i < std::size(sizes); ++i) {
        const auto room = static_cast<size_t>(sizes[i]);
        complete =
            complete && room > 0 && passwordText(reinterpret_cast<const char*>(body + at), room, *texts[i]);
        at += sizes[i];
    }
    return true;
}

}  // namespace

int32_t _handle_change_password_request(AVConn* conn, const uint8_t* body, uint32_t size) {
    Incoming in;
    if (!readIncoming(conn, body, size, in)) return 0;
    PasswordChange change;
    bool complete = false;
    if (in.json) {
        // A JSON text is terminated, so its whole length is measured.
        const QOVAJsonObject* object = in.object.get();
        complete = passwordText(memberText(object, "Account"), SIZE_MAX, change.account) &&
                   passwordText(memberText(object, "OldPassword"), SIZE_MAX, change.oldPassword) &&
                   passwordText(memberText(object, "NewPassword"), SIZE_MAX, change.newPassword);
    } else if (!readPasswordRecord(body, size, change, complete)) {
        return 0;
    }
    const IVemroAvChangePasswordRequestCallback callback = conn->requests.change_password_request_callback;
    if (callback == nullptr) {
        LOG_D("Change pwd request not support");
        return answerPassword(conn, in.to(), AV_ER_REQUEST_NOT_HANDLED, false, {});
    }
    if (!complete) return answerPassword(conn, in.to(), AV_ER_INVALID_ARG, false, {});
    char key[kAuthKeyLength + 1] = {};
    const auto forget = ScopeExit([&key] { OPENSSL_cleanse(key, sizeof key); });
    if (!GenerateKey(key, kAuthKeyLength)) return answerPassword(conn, in.to(), AV_ER_FAIL, false, {});
    // The texts stand terminated in the request: a JSON text by its value, a record's by the check above.
    const int32_t verdict = callback(&conn->avInterface.av, change.account.data(), change.oldPassword.data(),
                                     change.newPassword.data(), key);
    if (verdict != 0) {
        LOG_D("change pwd callback ret err[%d]", verdict);
        return answerPassword(conn, in.to(), verdict, false, {});
    }
    const int32_t updated = PELX_Device_Update_Authkey(key);
    if (updated != 0)
        LOG_E("Error: OPCODE_AV_REQUEST_CHANGE_PWD PELX_Device_Update_Authkey fail %d", updated);
    return answerPassword(conn, in.to(), updated, true, key);
}

int32_t _doRequestInnerIO(AVConn* conn, uint32_t ioType, const uint8_t* body, uint32_t size) {
    using Handler = int32_t (*)(AVConn*, const uint8_t*, uint32_t);
    Handler handler = nullptr;
    switch (ioType) {
        case OPCODE_AV_REQUEST_TOKEN:
            handler = _handle_token_request;
            break;
        case OPCODE_AV_REQUEST_TOKEN_ACK:
            handler = _handle_token_request_ack;
            break;
        case OPCODE_AV_REQUEST_TOKEN_DELETE:
            handler = _handle_token_delete_request;
            break;
        case OPCODE_AV_REQUEST_TOKEN_DELETE_ACK:
            handler = _handle_token_delete_request_ack;
            break;
        case OPCODE_AV_REQUEST_IDENTITY_ARRAY:
            handler = _handle_identity_array_request;
            break;
        case OPCODE_AV_REQUEST_IDENTITY_ARRAY_ACK:
            handler = _handle_identity_array_request_ack;
            break;
        case OPCODE_AV_REQUEST_ABILITY:
            handler = _handle_ability_request;
            break;
        case OPCODE_AV_REQUEST_ABILITY_ACK:
            handler = _handle_ability_request_ack;
            break;
        case OPCODE_AV_REQUEST_CHANGE_PWD:
            handler = _handle_change_password_request;
            break;
        case OPCODE_AV_REQUEST_CHANGE_PWD_ACK:
            handler = _handle_change_password_request_ack;
            break;
        case OPCODE_AV_REQUEST_SET_JSON:
            handler = _gen_set_json_request_ack;
            break;
        case OPCODE_AV_REQUEST_JSON:
            handler = _handle_json_request;
            break;
        case OPCODE_AV_REQUEST_JSON_ACK:
            handler = _handle_json_request_ack;
            break;
        default:
            return 0;  // the set-JSON answer: no call of this side asks for it
    }
    // A request is for a device, an answer for a client: neither side takes what the other sends.
    const bool isRequest = (ioType % 2) == 0;
    const bool server = conn->avInfo.m_SorC == 1;
    if (isRequest != server) return 0;
    handler(conn, body, size);
    return 0;
}
