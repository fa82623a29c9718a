// Telling the cloud-recording service of an event: one GET to the endpoint, with the event's attributes,
// that answers a stream URL and the contract, and one GET to that stream URL. Wholly on the caller's
// thread, which it blocks for up to its time-out.
#include <cstring>
#include <string_view>

#include "bytes.h"
#include "cloud/vsaas.h"
#include "module/av_module.h"
#include "owned_json.h"
#include "qova_log.h"

using namespace pelx;

namespace {

constexpr LogSource kLog{MODULE_AV, "AV"};

/// A header line holds at most one character less.
constexpr size_t kHeaderLineSize = 512;
/// What a pair adds to its key and value: "&" and "=", or ": ".
constexpr size_t kLineMarks = 2;
constexpr uint32_t kMsPerSecond = 1000;

/// What the service's "error" "code" means to AV.
constexpr struct {
    int32_t code;
    int32_t result;
} kServerErrors[] = {
    {-1001, AV_ER_VSAAS_ERROR_1001}, {-1002, AV_ER_VSAAS_ERROR_1002}, {-1003, AV_ER_VSAAS_ERROR_1003},
    {-1004, AV_ER_VSAAS_ERROR_1004}, {-1005, AV_ER_VSAAS_ERROR_1005}, {-1006, AV_ER_VSAAS_ERROR_1006},
    {-3001, AV_ER_VSAAS_ERROR_3001},
};

bool isSuccess(int32_t status) {
    return status >= 200 && status <= 299;
}

/// The HTTPS client's time-out: whole seconds, rounded up; 0 sets none.
uint32_t secondsOf(uint64_t ms) {
    return static_cast<uint32_t>((ms + kMsPerSecond - 1) / kMsPerSecond);
}

/// A member's key and its value as text: a string's characters, the JSON text of any other value.
bool readMember(const QOVAJsonObject* object, int32_t index, const char*& key, const char*& value) {
    if (QOVA_Json_Obj_Get_Key_Name(object, index, &key) != QOVA_JSON_ER_NoERROR || key == nullptr) {
        LOG_E("QOVA_Json_Obj_Get_Key_Name() fail");
        return false;
    }
    if (QOVA_Json_Obj_Get_Sub_Obj_String(object, key, &value) != QOVA_JSON_ER_NoERROR || value == nullptr) {
        LOG_E("QOVA_Json_Obj_Get_Sub_Obj_String() fail");
        return false;
    }
    return true;
}

/// The endpoint URL with "&key=value" for each attribute, as they are: the service reads them so.
int32_t streamingRequestUrl(const char* endpoint, const QOVAJsonObject* attributes,
                            char (&url)[kVSaaSTextSize]) {
    copyText(url, endpoint);
    size_t length = std::strlen(url);
    const int32_t count = QOVA_Json_Obj_Get_length(attributes);
    LOG_D("[%s] QOVA_Json_Obj_Get_length len[%d]", __func__, count);
    if (count < 0) return AV_ER_INVALID_ARG;
    for (int32_t index = 0; index < count; ++index) {
        const char* key = nullptr;
        const char* value = nullptr;
        if (!readMember(attributes, index, key, value)) return AV_ER_INVALID_ARG;
        const size_t room = sizeof url - 1 - length;
        const size_t needed = std::strlen(key) + std::strlen(value) + kLineMarks;
        if (room < needed) {
            LOG_E("cloud record url is too long");
            return AV_ER_MEM_INSUFF;
        }
        length += static_cast<size_t>(
            qova_platform_snprintf(url + length, static_cast<uint32_t>(room + 1), "&%s=%s", key, value));
    }
    return 0;
}

/// A GET with the stored header lines; 0 or the AV code of the failure.
int32_t makeRequest(const char* url, const char* header, uint32_t timeoutSec, HttpsRequest& request) {
    CurlHandle_t* made = nullptr;
    if (qovaCurlHttpsCreateHandle(HTTP_METHOD_GET, url, nullptr, timeoutSec, &made) != HTTPS_ER_NoERROR) {
        LOG_E("qovaCurlHttpsCreateHandle failed");
        return AV_ER_MEM_INSUFF;
    }
    request.reset(made);
    if (header[0] == '\0') return 0;
    const int32_t added = HttpsAddVaasHeader(request.get(), header);
    LOG_D("add vaas header ret[%d]", added);
    return added;
}

/// The first request: the stream URL, and the contract for the application.
int32_t HttpsGetStreamingUrl(VSaaSDevicePrivate& vsaas, const VSaaSEndpoint& endpoint,
                             const QOVAJsonObject* attributes, uint32_t timeout_msec, uint32_t* abort_flag,
                             char (&stream_url)[kStreamUrlSize]) {
    if (endpoint.url[0] == '\0') {
        LOG_E("no cloud record endpoint url");
        return AV_ER_VSAAS_NO_ENDPOINT;
    }
    char url[kVSaaSTextSize];
    if (const int32_t error = streamingRequestUrl(endpoint.url, attributes, url)) return error;

    LOG_D("[%s] Access URL [%s]\n", __func__, LoggableUrl(url).text());
    HttpsRequest request;
    if (const int32_t error = makeRequest(url, endpoint.header, secondsOf(timeout_msec), request))
        return error;
    const int32_t status = qovaCurlHttpsPerform(request.get(), abort_flag);
    LOG_D("[%s] qovaCurlHttpsGet response_code[%d]", __func__, status);

    if (isSuccess(status)) {
        JsonVsaasContract contract{};
        JsonVsaasPullStreamParser(qovaCurlHttpsGetResponseString(request.get()), stream_url, &contract);
        if (stream_url[0] == '\0') {
            const char* answer = qovaCurlHttpsGetResponseString(request.get());
            LOG_E("unknown response[%zu bytes]", answer != nullptr ? std::strlen(answer) : 0);
            return AV_ER_VSAAS_UNKNOWN_ERROR;
        }
        VSaaSContractInfo info{.cb = sizeof(VSaaSContractInfo),
                               .contract_type = VSAAS_UNKNOWN_TYPE,
                               .event_recording_max_sec = contract.event_recording_max_length,
                               .video_max_fps = contract.video_max_fps,
                               .recording_max_kbps = contract.recording_max_kbps,
                               .video_max_high = contract.video_max_high,
                               .video_max_width = contract.video_max_width};
        const std::string_view type = textOf(contract.contract_type);
        if (type == "event") {
            info.contract_type = VSAAS_EVENT;
        } else if (type == "fulltime") {
            info.contract_type = VSAAS_FULLTIME;
        } else {
            LOG_D("[%s] unknown contract type", __func__);
        }
        if (vsaas.contract_callback != nullptr) vsaas.contract_callback(&info);
        return 0;
    }
    if (status > 0) return parseVsaasServerError(qovaCurlHttpsGetResponseString(request.get()));
    if (status == HTTPS_ER_TIMEOUT) {
        LOG_E("qovaCurlHttpsPerform timeout");
        return AV_ER_TIMEOUT;
    }
    LOG_E("qovaCurlHttpsPerform fail ret[%d]", status);
    return AV_ER_HTTPS_FAILED;
}

/// Both requests, within one time-out.
int32_t HttpsNotfiyCloudPullStreaming(VSaaSDevicePrivate& vsaas, const QOVAJsonObject* attributes,
                                      uint32_t timeout_msec, uint32_t* abort_flag) {
    const qova_TickCount_t start = qova_platform_GetTickCount();
    if (attributes == nullptr) return AV_ER_INVALID_ARG;
    // One moment's endpoint for both requests, whatever a client sets meanwhile.
    VSaaSEndpoint endpoint;
    av::readEndpoint(vsaas, endpoint);

    char stream_url[kStreamUrlSize] = "";
    const int32_t found =
        HttpsGetStreamingUrl(vsaas, endpoint, attributes, timeout_msec, abort_flag, stream_url);
    if (found != 0) {
        LOG_E("get stream url fail ret[%d]", found);
        return found;
    }
    LOG_D("[%s] stream_url[%s]\n", __func__, LoggableUrl(stream_url).text());

    uint64_t rest = 0;
    if (timeout_msec > 0) {
        const uint32_t spent = qova_platform_GetTickCount() - start;
        if (spent >= timeout_msec) {
            LOG_E("no time left for the stream url");
            return AV_ER_TIMEOUT;
        }
        rest = timeout_msec - spent;
    }
    HttpsRequest request;
    if (const int32_t error = makeRequest(stream_url, endpoint.header, secondsOf(rest), request))
        return error;
    const int32_t status = qovaCurlHttpsPerform(request.get(), abort_flag);
    LOG_D("[%s] qovaCurlHttpsGet response_code[%d]", __func__, status);
    if (isSuccess(status)) return 0;
    if (status > 0) {
        const char* answer = qovaCurlHttpsGetResponseString(request.get());
        LOG_E("qovaCurlHttpsGet Error !!! response[%zu bytes]", answer != nullptr ? std::strlen(answer) : 0);
        return AV_ER_VSAAS_REQUEST_FAILED;
    }
    if (status == HTTPS_ER_TIMEOUT) {
        LOG_E("qovaCurlHttpsPerform timeout");
        return AV_ER_TIMEOUT;
    }
    LOG_E("qovaCurlHttpsPerform fail ret[%d]", status);
    return AV_ER_HTTPS_FAILED;
}

}  // namespace

int32_t HttpsAddVaasHeader(CurlHandle_t* request, const char* header) {
    if (request == nullptr) return AV_ER_INVALID_ARG;
    OwnedJson lines;
    if (const int32_t error = parseJson(header, lines)) {
        LOG_E("QOVA_Json_Obj_Create_From_String:%d", error);
        return AV_ER_INVALID_ARG;
    }
    const int32_t count = QOVA_Json_Obj_Get_length(lines.get());
    LOG_D("get header obj len[%d]", count);
    if (count < 0) return AV_ER_INVALID_ARG;
    for (int32_t index = 0; index < count; ++index) {
        const char* key = nullptr;
        const char* value = nullptr;
        if (!readMember(lines.get(), index, key, value)) return AV_ER_INVALID_ARG;
        if (std::strlen(key) + std::strlen(value) + kLineMarks >= kHeaderLineSize) {
            LOG_E("Header is too long");
            return AV_ER_MEM_INSUFF;
        }
        char line[kHeaderLineSize];
        qova_platform_snprintf(line, sizeof line, "%s: %s", key, value);
        // A value is a secret as often as not, so only the name is told.
        LOG_D("add header[%s]", key);
        const int32_t added = qovaCurlHttpsAddHeader(request, line);
        if (added == HTTPS_ER_INVALID_ARG) return AV_ER_INVALID_ARG;
        if (added != HTTPS_ER_NoERROR) return AV_ER_MEM_INSUFF;
    }
    return 0;
}

int32_t parseVsaasServerError(const char* answer) {
    OwnedJson parsed;
    QOVAJsonObject* error = nullptr;
    int32_t code = 0;
    const bool known = answer != nullptr && parseJson(answer, parsed) == QOVA_JSON_ER_NoERROR &&
                       QOVA_Json_Obj_Get_Sub_Obj(parsed.get(), "error", &error) == QOVA_JSON_ER_NoERROR &&
                       QOVA_Json_Obj_Get_Sub_Obj_Int(error, "code", &code) == QOVA_JSON_ER_NoERROR;
    // The answer may hold what the request carried, so only its code is told.
    LOG_E("error code %d", known ? code : 0);
    if (known) {
        for (const auto& row : kServerErrors) {
            if (row.code == code) return row.result;
        }
    }
    return AV_ER_VSAAS_UNKNOWN_ERROR;
}

int32_t CloudEventNotify(VSaaSInterface* vsaas_interface, QOVAJsonObject* attributes, uint32_t timeout_msec,
                         uint32_t* abort_flag) {
    LOG_D("[CloudEventNotify] start HttpsNotfiyCloudPullStreaming");
    if (vsaas_interface == nullptr) return AV_ER_INVALID_ARG;
    return HttpsNotfiyCloudPullStreaming(*av::implementationOf(vsaas_interface), attributes, timeout_msec,
                                         abort_flag);
}

int32_t avServNotifyCloudRecordStream(QOVAJsonObject* attr_obj, uint32_t timeout_msec, uint32_t* abort_flag) {
    if (attr_obj == nullptr) return AV_ER_INVALID_ARG;
    // The hold, not the module's count, keeps the interface: a notification may come before avInitialize.
    const av::VSaaSHold vsaas;
    if (!vsaas) {
        LOG_W("[avServNotifyCloudRecordStream] avEnableVSaaS have not been call!!\n");
        return AV_ER_VSAAS_NOT_ENABLED;
    }
    // Counted while the module runs, so that its end waits for the notification.
    const bool counted = av::enterCall(nullptr, -1);
    const int32_t result = vsaas.get()->NotifyCloud(vsaas.get(), attr_obj, timeout_msec, abort_flag);
    if (result < 0)
        LOG_AT(LEVEL_ERROR, "[avServNotifyCloudRecordStream] avServNotifyCloudRecordStream fail[%d]\n",
               result);
    if (counted) avLeaveAPI(nullptr, -1);
    return result;
}
