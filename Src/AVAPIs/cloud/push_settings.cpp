// The push interface's life and its settings text: the notification list behind a salt, encrypted under
// the digest of the application's key and written in Base64. Under the interface's lock, or before it is
// shared.
#include <openssl/crypto.h>

#include <cstring>

#include "allocation.h"
#include "bytes.h"
#include "cloud/push.h"
#include "owned_json.h"
#include "pelx/crypto.h"
#include "qova_log.h"

using namespace pelx;

namespace {

constexpr LogSource kLog{MODULE_AV, "AV"};

constexpr size_t kSaltSize = sizeof(uint32_t);
constexpr size_t kKeyDigestIvOffset = 16;

/// The cipher's key is the digest of the key text, and its initialisation vector the digest's second half:
/// stored settings are read so.
struct SettingsKey {
    uint8_t digest[QOVA3rd_SHA256_SIZE];

    explicit SettingsKey(const char* key) {
        QOVA3rdSHA256(key, static_cast<uint32_t>(std::strlen(key)), digest, sizeof digest);
    }
    SettingsKey(const SettingsKey&) = delete;
    SettingsKey& operator=(const SettingsKey&) = delete;
    ~SettingsKey() { OPENSSL_cleanse(digest, sizeof digest); }

    const uint8_t* iv() const { return digest + kKeyDigestIvOffset; }
};

/// An object holding an empty "NotificationList"; null without memory, or the JSON code in `error`.
QOVAJsonObject* emptyList(int32_t& error) {
    OwnedJson list(QOVA_Json_Obj_New_Empty_Obj());
    if (!list) {
        error = AV_ER_MEM_INSUFF;
        return nullptr;
    }
    error = addMember(list.get(), "NotificationList", OwnedJson(QOVA_Json_Obj_New_Empty_Array()));
    return error == QOVA_JSON_ER_NoERROR ? list.release() : nullptr;
}

void replaceList(NotificationInfo& info, QOVAJsonObject* list) {
    QOVA_Json_Obj_Release(std::exchange(info.notification_list, list));
}

/// The list of a settings text, or the code of why there is none.
int32_t decryptList(const char* key, const char* settings, OwnedJson& list) {
    const SettingsKey cipherKey(key);
    char* decoded = nullptr;
    const int32_t decodedSize =
        QOVA3rdBase64Decode(settings, static_cast<uint32_t>(std::strlen(settings)), &decoded);
    const Block<char> cipher(decoded);
    if (decodedSize == QOVA_ER_INVALID_ARG) {
        LOG_E("base64decode error: QOVA_ER_INVALID_ARG !!");
        return AV_ER_INVALID_ARG;
    }
    if (decodedSize <= 0) {
        LOG_W("base64decode error: %d !!\n", decodedSize);
        return AV_ER_MEM_INSUFF;
    }

    const Block<uint8_t> plain = makeBlock<uint8_t>(static_cast<size_t>(decodedSize) + QOVA3rd_AES_OVERHEAD);
    if (!plain) {
        LOG_E("AV_ER_MEM_INSUFF error");
        return AV_ER_MEM_INSUFF;
    }
    const int32_t plainSize = QOVA3rdAESDecrypt(QOVA3rd_AES256_CBC, cipher.get(), decodedSize,
                                                cipherKey.digest, cipherKey.iv(), plain.get());
    // A text shorter than its salt is no settings text either.
    if (plainSize < static_cast<int32_t>(kSaltSize)) {
        LOG_E("Orvila_data_decrypt error");
        return AV_ER_MEM_INSUFF;
    }
    ByteReader reader(bytesAt(plain.get(), static_cast<size_t>(plainSize)));
    LOG_D("Get salt[%u]", reader.read<uint32_t>());
    // The buffer has room beyond the plaintext for its terminator.
    plain[static_cast<size_t>(plainSize)] = 0;
    if (const int32_t error = parseJson(reinterpret_cast<const char*>(plain.get()) + kSaltSize, list)) {
        LOG_E("QOVA_Json_Obj_Create_From_String failed [%d]", error);
        return error;
    }
    return 0;
}

/// The settings text of the list: Base64 of the encrypted salt and list text.
int32_t encryptList(const char* key, const QOVAJsonObject* list, char*& settings) {
    const char* text = QOVA_Json_Obj_To_String(list);
    if (text == nullptr) {
        LOG_E("AV_ER_MEM_INSUFF");
        return AV_ER_MEM_INSUFF;
    }
    const size_t textSize = std::strlen(text);
    const uint32_t salt = qova_platform_GetTickCount();
    LOG_D("Gen salt[%u]", salt);
    if (textSize > INT32_MAX - kSaltSize - QOVA3rd_AES_OVERHEAD) return AV_ER_MEM_INSUFF;

    const size_t plainSize = kSaltSize + textSize;
    const Block<uint8_t> plain = makeBlock<uint8_t>(plainSize);
    const Block<uint8_t> cipher = makeBlock<uint8_t>(plainSize + QOVA3rd_AES_OVERHEAD);
    if (!plain || !cipher) {
        LOG_E("AV_ER_MEM_INSUFF");
        return AV_ER_MEM_INSUFF;
    }
    ByteWriter writer(mutableBytesAt(plain.get(), plainSize));
    writer.write(salt);
    writer.append(bytesAt(text, textSize));

    const SettingsKey cipherKey(key);
    const int32_t cipherSize =
        QOVA3rdAESEncrypt(QOVA3rd_AES256_CBC, plain.get(), static_cast<int32_t>(plainSize), cipherKey.digest,
                          cipherKey.iv(), cipher.get());
    if (cipherSize <= 0) {
        LOG_E("Orvila_data_encrypt error");
        return AV_ER_MEM_INSUFF;
    }
    const int32_t encoded = QOVA3rdBase64Encode(cipher.get(), static_cast<uint32_t>(cipherSize), &settings);
    if (encoded < 0) {
        LOG_E("base64encode error:%d !!", encoded);
        return AV_ER_MEM_INSUFF;
    }
    return 0;
}

}  // namespace

int32_t NewPushInterface(const char* key, const char* setting_str, NotificationSettingChangeCb callback,
                         PushInterface** push_interface) {
    if (push_interface == nullptr || key == nullptr || callback == nullptr) return AV_ER_INVALID_ARG;
    if (std::strlen(key) >= kPushKeySize) return AV_ER_LOGIN_FIELD_TOO_LONG;
    Owned<NotificationInfo> info = makeOwned<NotificationInfo>();
    if (!info) return AV_ER_MEM_INSUFF;
    info->push_interface = {Push_Notification, Append_Notification};
    info->callback = callback;
    copyText(info->key, key);

    if (const int32_t error = Load_Push_Notification_Settings(info.get(), setting_str)) {
        LOG_E("load push notification settings failed, ret[%d]", error);
        ReleasePushInterface(&info.release()->push_interface);
        return error;
    }
    *push_interface = &info.release()->push_interface;
    return 0;
}

void ReleasePushInterface(PushInterface* push_interface) {
    if (push_interface == nullptr) return;
    NotificationInfo* info = av::implementationOf(push_interface);
    qova_platform_free(info->settings_str);
    QOVA_Json_Obj_Release(info->notification_list);
    OPENSSL_cleanse(info->key, sizeof info->key);
    destroy(info);
}

int32_t Load_Push_Notification_Settings(NotificationInfo* info, const char* settings) {
    if (info == nullptr) return AV_ER_INVALID_ARG;
    const Lock lock(info->lock);
    if (settings == nullptr) {
        int32_t error = 0;
        QOVAJsonObject* list = emptyList(error);
        replaceList(*info, list);
        return list != nullptr ? 0 : error;
    }
    OwnedJson list;
    if (const int32_t error = decryptList(info->key, settings, list)) return error;
    replaceList(*info, list.release());
    return 0;
}

int32_t Export_Notification_String(NotificationInfo* info, const char** setting_str) {
    if (info == nullptr || setting_str == nullptr) return AV_ER_INVALID_ARG;
    const Lock lock(info->lock);
    qova_platform_free(std::exchange(info->settings_str, nullptr));
    *setting_str = nullptr;
    if (info->notification_list == nullptr) return 0;
    if (const int32_t error = encryptList(info->key, info->notification_list, info->settings_str))
        return error;
    *setting_str = info->settings_str;
    return 0;
}
