// What a device reads of push notification and cloud recording: clients' registrations of push services,
// the encrypted settings text that the application stores and gives back, a client's request that sets the
// cloud-recording endpoint, and the cloud-recording server's answers. Each message of the input is one of
// them, handed to the interfaces as the request service and the HTTPS requests hand them, so that a
// sequence reaches the list and the endpoint that earlier messages left. No network is involved.
#include <cstring>
#include <string>

#include "cloud/push.h"
#include "cloud/vsaas.h"
#include "fuzz_support.h"
#include "owned_json.h"
#include "pelx/crypto.h"

namespace {

using namespace fuzz;

enum Action : uint8_t {
    kRegister,      ///< a client's registration, the "args" of "addPushNotificationService"
    kStored,        ///< a settings text made of the bytes: a salt and a list text, encrypted under the key
    kSettings,      ///< the bytes as a settings text, as the application gives it back
    kReload,        ///< the list, exported and loaded again, which must give the same list
    kRequest,       ///< a client's JSON control request for the endpoint
    kStreamAnswer,  ///< the first answer of the cloud-recording server, when it succeeded
    kErrorAnswer,   ///< the same, when it failed
    kHeaders,       ///< the stored header text, as the lines of a request
    kActions
};

constexpr char kKey[] = "the application's key";

/// The latest settings text that the push interface reported.
std::string gReported;

int32_t keepSettings(PushInterface*, const char* settings) {
    gReported = settings != nullptr ? settings : "";
    return 0;
}

void onConfig(const char*) {}
void onContract(const VSaaSContractInfo*) {}

std::string textOf(pelx::Bytes bytes) {
    return {reinterpret_cast<const char*>(bytes.data()), bytes.size()};
}

/// What the application would have stored for this salt and list text.
std::string settingsOf(pelx::Bytes plain) {
    uint8_t digest[QOVA3rd_SHA256_SIZE];
    QOVA3rdSHA256(kKey, sizeof kKey - 1, digest, sizeof digest);
    std::vector<uint8_t> cipher(plain.size() + QOVA3rd_AES_OVERHEAD);
    const int32_t size =
        QOVA3rdAESEncrypt(QOVA3rd_AES256_CBC, plain.data(), static_cast<int32_t>(plain.size()), digest,
                          digest + 16, cipher.data());
    char* encoded = nullptr;
    if (size <= 0 || QOVA3rdBase64Encode(cipher.data(), static_cast<uint32_t>(size), &encoded) < 0) return {};
    std::string settings(encoded);
    qova_platform_free(encoded);
    return settings;
}

/// An exported list loads again as the same list. It is compared as text, since a list may hold NaN, which
/// equals nothing, not even itself.
void reload(NotificationInfo& info) {
    const char* exported = nullptr;
    if (Export_Notification_String(&info, &exported) != 0 || exported == nullptr) return;
    const std::string settings(exported);
    const std::string before = QOVA_Json_Obj_To_String(info.notification_list);
    if (Load_Push_Notification_Settings(&info, settings.c_str()) != 0) std::abort();
    if (before != QOVA_Json_Obj_To_String(info.notification_list)) std::abort();
}

void request(VSaaSInterface& vsaas, const std::string& text) {
    JsonVsaasInfo* content = nullptr;
    JsonMsgType type = APP_UNKNOW_TYPE;
    if (JsonRequestParser(text.c_str(), &content, &type) != 0) return;
    if (type == APP_SET_CLOUD_RECORDING_ENDPOINT) {
        vsaas.SetConfig(&vsaas, text.c_str(), reinterpret_cast<uint8_t*>(content));
    } else if (type == APP_GET_CLOUD_RECORDING_ENDPOINT) {
        JsonVsaasInfo stored{};
        vsaas.GetConfig(&vsaas, reinterpret_cast<uint8_t*>(&stored));
    }
    JsonContentRelease(type, content);
}

void addHeaders(VSaaSInterface& vsaas) {
    JsonVsaasInfo stored{};
    vsaas.GetConfig(&vsaas, reinterpret_cast<uint8_t*>(&stored));
    CurlHandle_t* handle = nullptr;
    if (qovaCurlHttpsCreateHandle(HTTP_METHOD_GET, "https://127.0.0.1/", nullptr, 1, &handle) != 0) return;
    const pelx::HttpsRequest owned(handle);
    if (stored.header_json != nullptr && stored.header_json[0] != 0)
        HttpsAddVaasHeader(handle, stored.header_json);
}

// --- Seeds

std::vector<uint8_t> text(std::string_view bytes) {
    return {bytes.begin(), bytes.end()};
}

std::vector<uint8_t> salted(std::string_view list) {
    const uint32_t salt = 0x01020304;
    return joined(pelx::bytesOf(salt), pelx::bytesAt(list.data(), list.size()));
}

std::vector<Seed> seeds() {
    const std::vector<uint8_t> none;
    return {
        {"register",
         InputWriter()
             .add(kRegister, text(R"({"service":"a","url":"https://a.example/p?x=1","method":"GET"})"))
             .add(kRegister, text(R"({"service":"b","url":"https://b.example/p?","method":"POST",)"
                                  R"("supportImageUpload":true})"))
             .add(kRegister, text(R"({"service":"a","url":"https://a.example/q?"})"))
             .add(kRegister, text(R"({"url":"no service"})"))
             .add(kReload, none)
             .bytes()},
        {"stored", InputWriter()
                       .add(kStored, salted(R"({"NotificationList":[{"service":"s","url":"u"}]})"))
                       .add(kRegister, text(R"({"service":"t","url":"v"})"))
                       .add(kStored, salted(R"([1,2,3])"))
                       .add(kRegister, text(R"({"service":"t","url":"v"})"))
                       .add(kSettings, text("bm90IHNldHRpbmdz"))
                       .add(kSettings, text("abc"))
                       .add(kReload, none)
                       .bytes()},
        {"endpoint",
         InputWriter()
             .add(kRequest, text(R"({"func":"setCloudRecordingEndpoint","args":{"url":)"
                                 R"("https://c.example/e?id=1","header":{"X-Key":"v","N":5}}})"))
             .add(kHeaders, none)
             .add(kRequest, text(R"({"func":"setCloudRecordingEndpoint","args":{"url":"https://d"}})"))
             .add(kRequest, text(R"({"func":"getCloudRecordingEndpoint"})"))
             .add(kHeaders, none)
             .bytes()},
        {"answers",
         InputWriter()
             .add(kStreamAnswer, text(R"({"result":{"url":"https://s.example/live","contract_type":)"
                                      R"("event","event_recording_max_length":30,"recording_max_kbps":)"
                                      R"(512,"video_max_fps":15,"video_max_height":720,)"
                                      R"("video_max_width":1280,"vsaas_type":"basic"}})"))
             .add(kStreamAnswer, text(R"({"result":{"url":"https://s.example/live"}})"))
             .add(kErrorAnswer, text(R"({"error":{"code":-1003}})"))
             .add(kErrorAnswer, text(""))
             .bytes()},
    };
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int* /*argc*/, char*** argv) {
    initialize(*argv, seeds);
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    PushInterface* push = nullptr;
    VSaaSInterface* vsaas = nullptr;
    if (NewPushInterface(kKey, nullptr, keepSettings, &push) != 0 ||
        NewVSaaSInterface(&vsaas, nullptr, onConfig, onContract) != 0) {
        std::abort();
    }
    NotificationInfo& info = *pelx::av::implementationOf(push);
    Messages messages(data, size);
    Message message;
    while (messages.next(message)) {
        const std::string bytes = textOf(message.bytes);
        switch (static_cast<Action>(message.selector % kActions)) {
            case kRegister: {
                pelx::OwnedJson registration;
                if (pelx::parseJson(bytes.c_str(), registration) == 0)
                    push->AppendNotification(push, registration.get());
                break;
            }
            case kStored:
                Load_Push_Notification_Settings(&info, settingsOf(message.bytes).c_str());
                break;
            case kSettings:
                Load_Push_Notification_Settings(&info, bytes.c_str());
                break;
            case kReload:
                reload(info);
                break;
            case kRequest:
                request(*vsaas, bytes);
                break;
            case kStreamAnswer: {
                char url[kStreamUrlSize] = {};
                JsonVsaasContract contract{};
                JsonVsaasPullStreamParser(bytes.c_str(), url, &contract);
                break;
            }
            case kErrorAnswer:
                parseVsaasServerError(bytes.c_str());
                break;
            default:
                addHeaders(*vsaas);
                break;
        }
    }
    DeleteVSaaSInterface(vsaas);
    ReleasePushInterface(push);
    return 0;
}
