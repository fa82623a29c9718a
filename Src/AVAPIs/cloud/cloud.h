// What the request service asks of cloud recording and push notification: the readers of a JSON control
// request, the cloud-recording interface that a set-endpoint or get-endpoint request reaches, and the
// push interface that takes a client's registration. Any thread.
#pragma once

#include <cstddef>
#include <cstdint>

#include "pelx/export.h"
#include "pelx/json.h"

/// The room for a stream URL that JsonVsaasPullStreamParser writes, terminator included.
constexpr size_t kStreamUrlSize = 1024;

/// How a JSON control request is classified by its "func".
enum JsonMsgType : int32_t {
    APP_UNKNOW_TYPE = 0,
    APP_SET_CLOUD_RECORDING_ENDPOINT = 1,
    APP_JSON_CTRL_REQUEST = 2,
    APP_GET_CLOUD_RECORDING_ENDPOINT = 3
};

/// The content of a set-endpoint (url, maybe header_json) or get-endpoint request (both null). The two
/// lengths stop at 65535: measure a text by its terminator.
struct JsonVsaasInfo {
    JsonMsgType type;
    uint16_t url_length;
    uint16_t header_json_length;
    char* url;
    char* header_json;
};

/// The contract as the cloud-recording server states it.
struct JsonVsaasContract {
    char contract_type[10];
    uint32_t event_recording_max_length;
    uint32_t recording_max_kbps;
    uint32_t video_max_fps;
    uint32_t video_max_high;
    uint32_t video_max_width;
    char vsaas_type[10];
};

PELX_BEGIN_EXPORTS

/// 0 when the text is a JSON object with a member "func", else -1.
int32_t JsonCheckFormat(const char* json_str);
/// 0 or -1. Sets msg_type always, and content (released with JsonContentRelease) for types 1 and 3.
int32_t JsonRequestParser(const char* json_str, JsonVsaasInfo** content, JsonMsgType* msg_type);
void JsonContentRelease(JsonMsgType type, JsonVsaasInfo* vsaas_info);
/// 0 when the contract in "result" is whole; -1, with the members before the first missing one read.
int32_t JsonVsaasContractInfoParser(const char* json_str, JsonVsaasContract* contract_info);
/// Copies the URL of "result" into stream_url (kStreamUrlSize bytes), and reads the contract: 0 or -1. A
/// URL that does not fit is refused, and stream_url is then left as it was.
int32_t JsonVsaasPullStreamParser(const char* json_str, char* stream_url, JsonVsaasContract* contract_info);
/// Reads nothing: -1.
int32_t JsonResponseParser(const char* json_str, uint8_t** content);

PELX_END_EXPORTS

/// The cloud-recording interface; its one implementation begins with it.
struct VSaaSInterface {
    /// 0, or -1 when a text is too long. config is the parsed set-endpoint request.
    int32_t (*SetConfig)(VSaaSInterface* self, const char* json_data, uint8_t* config);
    /// Fills config (a JsonVsaasInfo) with the stored URL and header text (empty when none), which stay the
    /// interface's: they are copies that hold until this thread's next GetConfig, so that a set on another
    /// thread never shows half-written.
    int32_t (*GetConfig)(VSaaSInterface* self, uint8_t* config);
    int32_t (*NotifyCloud)(VSaaSInterface* self, QOVAJsonObject* attributes, uint32_t timeout_msec,
                           uint32_t* abort_flag);
};

PELX_BEGIN_EXPORTS
/// Null until cloud recording is enabled.
VSaaSInterface* getVSaaSInterface();
PELX_END_EXPORTS

struct AvPushFileObject;

/// The push interface; its one implementation begins with it.
struct PushInterface {
    int32_t (*PushNotification)(PushInterface* self, const QOVAJsonObject* notification_obj,
                                AvPushFileObject* file_obj, uint32_t timeout_msec, uint32_t* abort_flag);
    /// Adds a client's registration ("args" of its request); 0 or an error code.
    int32_t (*AppendNotification)(PushInterface* self, const QOVAJsonObject* notification_obj);
};

PELX_BEGIN_EXPORTS
/// Null while push notification is not enabled.
PushInterface* getPushInterface();
PELX_END_EXPORTS
