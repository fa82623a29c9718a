// The readers of JSON control requests and of the cloud-recording server's answers: what a request asks
// for, the endpoint that a set-endpoint request carries, and the stream URL and contract of an answer.
// Any thread; they keep no state.
#include <algorithm>
#include <cstring>

#include "allocation.h"
#include "bytes.h"
#include "cloud/cloud.h"
#include "owned_json.h"

using pelx::OwnedJson;

namespace {

constexpr int32_t kRead = 0;
constexpr int32_t kNotRead = -1;

constexpr const char* kSetEndpointFunc = "setCloudRecordingEndpoint";
constexpr const char* kGetEndpointFunc = "getCloudRecordingEndpoint";

/// A member's characters when it is a string, its JSON text otherwise; null when it is absent or null.
/// The text is the value's.
const char* memberText(const QOVAJsonObject* object, const char* key) {
    const char* text = nullptr;
    return QOVA_Json_Obj_Get_Sub_Obj_String(object, key, &text) == QOVA_JSON_ER_NoERROR ? text : nullptr;
}

uint16_t fieldLength(const char* text) {
    return static_cast<uint16_t>(std::min<size_t>(std::strlen(text), UINT16_MAX));
}

/// The URL and maybe the header of a set-endpoint request, in a new content; null when "args" or its
/// "url" is missing, or memory ran out.
JsonVsaasInfo* readEndpoint(const QOVAJsonObject* request) {
    QOVAJsonObject* args = nullptr;
    if (QOVA_Json_Obj_Get_Sub_Obj(request, "args", &args) != QOVA_JSON_ER_NoERROR) return nullptr;
    const char* url = memberText(args, "url");
    if (url == nullptr) return nullptr;
    const char* header = memberText(args, "header");

    JsonVsaasInfo* content = pelx::create<JsonVsaasInfo>();
    if (content == nullptr) return nullptr;
    content->type = APP_SET_CLOUD_RECORDING_ENDPOINT;
    content->url = qova_platform_strdup(url);
    content->url_length = fieldLength(url);
    if (header != nullptr) {
        content->header_json = qova_platform_strdup(header);
        content->header_json_length = fieldLength(header);
    }
    if (content->url == nullptr || (header != nullptr && content->header_json == nullptr)) {
        JsonContentRelease(APP_SET_CLOUD_RECORDING_ENDPOINT, content);
        return nullptr;
    }
    return content;
}

template <size_t N>
void readText(const QOVAJsonObject* object, const char* key, char (&field)[N], bool& whole) {
    if (!whole) return;
    const char* text = memberText(object, key);
    if (text == nullptr) {
        whole = false;
        return;
    }
    // Only the two contract types matter, and a cut text never passes for either.
    pelx::copyText(field, text);
}

void readNumber(const QOVAJsonObject* object, const char* key, uint32_t& field, bool& whole) {
    if (!whole) return;
    QOVAJsonObject* member = nullptr;
    if (QOVA_Json_Obj_Get_Sub_Obj(object, key, &member) != QOVA_JSON_ER_NoERROR) {
        whole = false;
        return;
    }
    int32_t value = 0;
    // Present but of another type: the field stays as it was.
    if (QOVA_Json_Obj_Get_Int(member, &value) == QOVA_JSON_ER_NoERROR) field = static_cast<uint32_t>(value);
}

/// Reads the members in their order; the first that is missing ends the reading.
int32_t readContract(const QOVAJsonObject* result, JsonVsaasContract& contract) {
    bool whole = true;
    readText(result, "contract_type", contract.contract_type, whole);
    readNumber(result, "event_recording_max_length", contract.event_recording_max_length, whole);
    readNumber(result, "recording_max_kbps", contract.recording_max_kbps, whole);
    readNumber(result, "video_max_fps", contract.video_max_fps, whole);
    readNumber(result, "video_max_height", contract.video_max_high, whole);
    readNumber(result, "video_max_width", contract.video_max_width, whole);
    readText(result, "vsaas_type", contract.vsaas_type, whole);
    return whole ? kRead : kNotRead;
}

/// The object "result" of a server's answer, borrowed from it; null when there is none.
QOVAJsonObject* resultOf(const OwnedJson& answer) {
    QOVAJsonObject* result = nullptr;
    QOVA_Json_Obj_Get_Sub_Obj(answer.get(), "result", &result);
    return result;
}

}  // namespace

int32_t JsonCheckFormat(const char* json_str) {
    OwnedJson request;
    if (json_str == nullptr || pelx::parseJson(json_str, request) != QOVA_JSON_ER_NoERROR) return kNotRead;
    QOVAJsonObject* func = nullptr;
    return QOVA_Json_Obj_Get_Sub_Obj(request.get(), "func", &func) == QOVA_JSON_ER_NoERROR ? kRead : kNotRead;
}

int32_t JsonRequestParser(const char* json_str, JsonVsaasInfo** content, JsonMsgType* msg_type) {
    if (msg_type != nullptr) *msg_type = APP_UNKNOW_TYPE;
    if (json_str == nullptr || content == nullptr || msg_type == nullptr) return kNotRead;
    OwnedJson request;
    if (pelx::parseJson(json_str, request) != QOVA_JSON_ER_NoERROR) return kNotRead;
    const char* func = memberText(request.get(), "func");
    if (func == nullptr) return kNotRead;

    if (std::strcmp(func, kSetEndpointFunc) == 0) {
        *msg_type = APP_SET_CLOUD_RECORDING_ENDPOINT;
        JsonVsaasInfo* endpoint = readEndpoint(request.get());
        if (endpoint == nullptr) return kNotRead;
        *content = endpoint;
        return kRead;
    }
    if (std::strcmp(func, kGetEndpointFunc) == 0) {
        *msg_type = APP_GET_CLOUD_RECORDING_ENDPOINT;
        JsonVsaasInfo* query = pelx::create<JsonVsaasInfo>();
        if (query == nullptr) return kNotRead;
        query->type = APP_GET_CLOUD_RECORDING_ENDPOINT;
        *content = query;
        return kRead;
    }
    *msg_type = APP_JSON_CTRL_REQUEST;
    return kRead;
}

void JsonContentRelease(JsonMsgType type, JsonVsaasInfo* vsaas_info) {
    if (vsaas_info == nullptr) return;
    switch (type) {
        case APP_SET_CLOUD_RECORDING_ENDPOINT:
            qova_platform_free(vsaas_info->url);
            qova_platform_free(vsaas_info->header_json);
            pelx::destroy(vsaas_info);
            return;
        case APP_GET_CLOUD_RECORDING_ENDPOINT:
            pelx::destroy(vsaas_info);
            return;
        default:
            return;
    }
}

int32_t JsonVsaasContractInfoParser(const char* json_str, JsonVsaasContract* contract_info) {
    OwnedJson answer;
    if (json_str == nullptr || contract_info == nullptr ||
        pelx::parseJson(json_str, answer) != QOVA_JSON_ER_NoERROR) {
        return kNotRead;
    }
    const QOVAJsonObject* result = resultOf(answer);
    return result != nullptr ? readContract(result, *contract_info) : kNotRead;
}

int32_t JsonVsaasPullStreamParser(const char* json_str, char* stream_url, JsonVsaasContract* contract_info) {
    OwnedJson answer;
    if (json_str == nullptr || stream_url == nullptr || contract_info == nullptr ||
        pelx::parseJson(json_str, answer) != QOVA_JSON_ER_NoERROR) {
        return kNotRead;
    }
    const QOVAJsonObject* result = resultOf(answer);
    if (result == nullptr) return kNotRead;
    const char* url = memberText(result, "url");
    if (url == nullptr) return kNotRead;
    const size_t length = std::strlen(url);
    if (length >= kStreamUrlSize) return kNotRead;
    std::memcpy(stream_url, url, length + 1);
    return readContract(result, *contract_info);
}

int32_t JsonResponseParser(const char* /*json_str*/, uint8_t** /*content*/) {
    return kNotRead;
}
