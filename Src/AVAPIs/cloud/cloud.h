// What the request service asks of cloud recording and push notification: the readers of a JSON control
// request, the cloud-recording interface that a set-endpoint or get-endpoint request reaches, and the
// push interface that takes a client's registration. Any thread.
#pragma once

#include <cstdint>

#include "pelx/json.h"

/// How a JSON control request is classified by its "func".
enum JsonMsgType : int32_t {
    APP_UNKNOW_TYPE = 0,
    APP_SET_CLOUD_RECORDING_ENDPOINT = 1,
    APP_JSON_CTRL_REQUEST = 2,
    APP_GET_CLOUD_RECORDING_ENDPOINT = 3
};

/// The content of a set-endpoint (url, maybe header_json) or get-endpoint request (both null).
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

int32_t JsonCheckFormat(const char* json_str);
int32_t JsonRequestParser(const char* json_str, JsonVsaasInfo** content, JsonMsgType* msg_type);
void JsonContentRelease(JsonMsgType type, JsonVsaasInfo* vsaas_info);
int32_t JsonVsaasContractInfoParser(const char* json_str, JsonVsaasContract* contract_info);
int32_t JsonVsaasPullStreamParser(const char* json_str, char* stream_url, JsonVsaasContract* contract_info);

/// The cloud-recording interface; its one implementation begins with it.
struct VSaaSInterface {
    /// 0, or -1 when a text is too long. config is the parsed set-endpoint request.
    int32_t (*SetConfig)(VSaaSInterface* self, const char* json_data, uint8_t* config);
    /// Fills config (a JsonVsaasInfo) with the stored URL and header text, which stay the interface's.
    int32_t (*GetConfig)(VSaaSInterface* self, uint8_t* config);
    int32_t (*NotifyCloud)(VSaaSInterface* self, QOVAJsonObject* attributes, uint32_t timeout_msec,
                           uint32_t* abort_flag);
};

/// Null until cloud recording is enabled.
VSaaSInterface* getVSaaSInterface();

struct AvPushFileObject;

/// The push interface; its one implementation begins with it.
struct PushInterface {
    int32_t (*PushNotification)(PushInterface* self, const QOVAJsonObject* notification_obj,
                                AvPushFileObject* file_obj, uint32_t timeout_msec, uint32_t* abort_flag);
    /// Adds a client's registration ("args" of its request); 0 or an error code.
    int32_t (*AppendNotification)(PushInterface* self, const QOVAJsonObject* notification_obj);
};

/// Null while push notification is not enabled.
PushInterface* getPushInterface();
