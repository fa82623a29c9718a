// The device's JSON control and set-JSON requests: the built-in cloud-recording endpoint functions,
// and every other function through the application's callback. The read thread, under the connection
// lock. No request or answer text is logged: either may hold tokens, URLs or headers.
#include <cstring>
#include <string_view>

#include "allocation.h"
#include "bytes.h"
#include "cloud/cloud.h"
#include "qova_log.h"
#include "request/device_answers.h"
#include "request/json_text.h"
#include "request/request.h"

namespace {

using namespace pelx;
using namespace pelx::av;

constexpr LogSource kLog{MODULE_AV, "AV"};

constexpr int32_t kStatusOk = 200;

/// Frees the parser's content on every path.
struct ParsedRequest {
    JsonMsgType type = APP_UNKNOW_TYPE;
    JsonVsaasInfo* content = nullptr;
    ParsedRequest() = default;
    ParsedRequest(const ParsedRequest&) = delete;
    ParsedRequest& operator=(const ParsedRequest&) = delete;
    ~ParsedRequest() { JsonContentRelease(type, content); }
};

/// A fixed answer, in a buffer of its own as the built answers are.
int32_t fixedText(std::string_view text, char** data, uint32_t* size) {
    *data = copyOut(text);
    if (*data == nullptr) return AV_ER_MEM_INSUFF;
    *size = static_cast<uint32_t>(text.size() + 1);
    return 0;
}

/// The answer to a set-endpoint request: refused when cloud recording is on and does not take it.
int32_t setEndpoint(const char* request, ParsedRequest& parsed, char** data, uint32_t* size) {
    VSaaSInterface* cloud = getVSaaSInterface();
    const bool refused =
        cloud != nullptr && cloud->SetConfig(cloud, request, reinterpret_cast<uint8_t*>(parsed.content)) != 0;
    return fixedText(refused ? kAnswerBadRequest : kAnswerSuccess, data, size);
}

/// The stored endpoint as a JSON value: the URL as a text, the header as the JSON that it was given as.
int32_t getEndpoint(char** data, uint32_t* size) {
    VSaaSInterface* cloud = getVSaaSInterface();
    JsonVsaasInfo stored{};
    if (cloud == nullptr || cloud->GetConfig(cloud, reinterpret_cast<uint8_t*>(&stored)) != 0)
        return fixedText(kAnswerSuccess, data, size);
    OwnedJson content(QOVA_Json_Obj_New_Empty_Obj());
    if (!content) return AV_ER_MEM_INSUFF;
    if (addMember(content.get(), "url",
                  OwnedJson(QOVA_Json_Obj_New_String(stored.url != nullptr ? stored.url : ""))) != 0)
        return AV_ER_MEM_INSUFF;
    if (stored.header_json != nullptr && stored.header_json[0] != '\0') {
        OwnedJson header;
        if (parseJson(stored.header_json, header) != QOVA_JSON_ER_NoERROR)
            header.reset(QOVA_Json_Obj_New_String(stored.header_json));
        if (addMember(content.get(), "header", std::move(header)) != 0) return AV_ER_MEM_INSUFF;
    }
    // Built as a value, not formatted into a text: a stored quote or brace cannot break the answer.
    JsonMessage answer;
    answer.number("statusCode", kStatusOk).text("statusMsg", "SUCCESS").value("content", std::move(content));
    return answer.finish(data, size);
}

/// Sends a built-in answer through the form's send function.
void sendBuiltIn(AVConn* conn, int32_t made, char* data, IVemroAvJsonSendResponse send) {
    const Block<char> owned(data);
    if (made == 0) send(&conn->avInterface.av, data);
}

/// Handles a classified request: 0 when it is answered or left to the application, else the error.
int32_t dispatchJson(AVConn* conn, const char* request, ParsedRequest& parsed, bool jsonForm,
                     IVemroAvJsonSendResponse send) {
    char* data = nullptr;
    uint32_t size = 0;
    if (parsed.type == APP_SET_CLOUD_RECORDING_ENDPOINT) {
        const int32_t made = setEndpoint(request, parsed, &data, &size);
        sendBuiltIn(conn, made, data, send);
        return 0;
    }
    // The record form leaves the endpoint's reading to the application, as older devices did.
    if (parsed.type == APP_GET_CLOUD_RECORDING_ENDPOINT && jsonForm) {
        const int32_t made = getEndpoint(&data, &size);
        sendBuiltIn(conn, made, data, send);
        return 0;
    }
    LOG_D("@%d JSON msg type ret[%d]", __LINE__, parsed.type);
    const IVemroAvJsonRequestCallback callback = conn->requests.json_request_callback;
    if (callback == nullptr || callback(&conn->avInterface.av, request, send) < 0) {
        LOG_D("User defined json request not support");
        return AV_ER_REQUEST_NOT_HANDLED;
    }
    LOG_D("HandleJsonSendResponse done @%d", __LINE__);
    return 0;
}

/// The JSON text of a record-form request, 8 bytes into its body; null when its size lies.
const char* recordText(const uint8_t* body, uint32_t size) {
    RequestJsonPacket record{};
    ByteReader reader(bytesAt(body, size));
    record = reader.read<RequestJsonPacket>();
    RequestJson_Swap(&record);
    if (!reader.ok() || record.json_size <= 0 ||
        int64_t{record.json_size} > static_cast<int64_t>(reader.remaining()))
        return nullptr;
    const char* text = reinterpret_cast<const char*>(body + sizeof(record));
    if (std::memchr(text, 0, static_cast<size_t>(record.json_size)) == nullptr) return nullptr;
    return text;
}

}  // namespace

int32_t _handle_json_request(AVConn* conn, const uint8_t* body, uint32_t size) {
    const bool json = _is_remote_support_json_request(conn);
    OwnedJson object;
    uint32_t serial = 0;
    const char* request = nullptr;
    if (json) {
        if (!parseMessage(body, size, object)) return 0;
        if (const int32_t read = _get_request_serial(conn, object.get(), &serial); read != 0) {
            LOG_E("get request serial fail, ret[%d]", read);
            return 0;
        }
        request = memberText(object.get(), "JsonRequest");
        if (request == nullptr) LOG_W("Can't find JsonRequest body!!");
    } else {
        request = recordText(body, size);
        if (request == nullptr) return 0;
    }
    int32_t error = request == nullptr ? AV_ER_REQUEST_NOT_HANDLED : 0;
    ParsedRequest parsed;
    if (error == 0) {
        if (const int32_t ret = JsonRequestParser(request, &parsed.content, &parsed.type); ret != 0) {
            if (json)
                LOG_W("JsonRequestParser error ret[%d] type[%d]!!", ret, parsed.type);
            else
                LOG_E("JsonRequestParser error ret[%d] type[%d]!!", ret, parsed.type);
            error = AV_ER_JSON_FORMAT;
        }
    }
    if (error == 0) {
        if (json) conn->avInfo.remote_request_serial = serial;
        error = dispatchJson(conn, request, parsed, json,
                             json ? HandleJsonSendJsonResponse : HandleJsonSendResponse);
    }
    if (error == 0) return 0;
    if (json)
        LOG_D("json request error ret[%d]!!", error);
    else
        LOG_E("json request error ret[%d]!!", error);
    return answerJson(conn, {json, serial}, error, {});
}

int32_t _gen_set_json_request_ack(AVConn* conn, const uint8_t* body, uint32_t size) {
    // Both forms carry the request as a record.
    const char* request = recordText(body, size);
    if (request == nullptr) return 0;
    ParsedRequest parsed;
    int32_t error = 0;
    if (const int32_t ret = JsonRequestParser(request, &parsed.content, &parsed.type); ret != 0) {
        LOG_W("JsonRequestParser error ret[%d] type[%d]!!", ret, parsed.type);
        error = AV_ER_JSON_FORMAT;
    } else if (parsed.type == APP_SET_CLOUD_RECORDING_ENDPOINT) {
        VSaaSInterface* cloud = getVSaaSInterface();
        if (cloud != nullptr &&
            cloud->SetConfig(cloud, request, reinterpret_cast<uint8_t*>(parsed.content)) != 0)
            error = AV_ER_JSON_FORMAT;
    } else {
        LOG_D("@%d JsonRequestParser unknown JSON msg type ret[%d]!!, free and drop", __LINE__, parsed.type);
        error = AV_ER_NOT_SUPPORTED;
    }
    return answerSetJson(conn, error);
}
