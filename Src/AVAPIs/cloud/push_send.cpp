// Sending an event to every registered service, the latest first: a GET with the event's parameters, or a
// multipart POST with the picture where the service takes one. A service that fails does not keep the
// event from the others. Wholly on the caller's thread; the list is
// copied under the interface's lock, so that appends go on while the transfers run.
#include <cstring>
#include <string_view>

#include "allocation.h"
#include "bytes.h"
#include "cloud/push.h"
#include "curlHttps.h"
#include "owned_json.h"
#include "qova_log.h"

using namespace pelx;

namespace {

constexpr LogSource kLog{MODULE_AV, "AV"};

/// A request URL holds at most one character less.
constexpr size_t kPushUrlSize = 2048;
constexpr uint32_t kMsPerSecond = 1000;

/// A URL that is built piece by piece, and refused when a piece does not fit whole.
class PushUrl {
public:
    bool add(std::string_view piece) {
        if (piece.size() >= sizeof text_ - length_) return false;
        length_ += piece.copy(text_ + length_, piece.size());
        text_[length_] = '\0';
        return true;
    }
    const char* text() const { return text_; }

private:
    char text_[kPushUrlSize] = "";
    size_t length_ = 0;
};

/// The service's URL, then "&key=value" for each parameter, the value escaped and the key as it is.
int32_t pushUrl(const char* serviceUrl, const QOVAJsonObject* parameters, PushUrl& url) {
    if (!url.add(serviceUrl)) return AV_ER_MEM_INSUFF;
    const int32_t count = QOVA_Json_Obj_Get_length(parameters);
    if (count < 0) return AV_ER_INVALID_ARG;
    for (int32_t index = 0; index < count; ++index) {
        const char* key = nullptr;
        const char* value = nullptr;
        if (QOVA_Json_Obj_Get_Key_Name(parameters, index, &key) != QOVA_JSON_ER_NoERROR || key == nullptr ||
            QOVA_Json_Obj_Get_Sub_Obj_String(parameters, key, &value) != QOVA_JSON_ER_NoERROR ||
            value == nullptr) {
            return AV_ER_INVALID_ARG;
        }
        const Block<char> escaped(qovaCurlEscape(value));
        if (!escaped) {
            LOG_E("return AV_ER_MEM_INSUFF(%d)", AV_ER_MEM_INSUFF);
            return AV_ER_MEM_INSUFF;
        }
        if (!url.add("&") || !url.add(key) || !url.add("=") || !url.add(escaped.get()))
            return AV_ER_MEM_INSUFF;
    }
    return 0;
}

bool takesThePicture(const QOVAJsonObject* service, const AvPushFileObject* file) {
    const char* method = nullptr;
    int32_t supportImageUpload = 0;
    QOVA_Json_Obj_Get_Sub_Obj_String(service, "method", &method);
    QOVA_Json_Obj_Get_Sub_Obj_Bool(service, "supportImageUpload", &supportImageUpload);
    LOG_D("notify method %s supportImageUpload[%d]", method != nullptr ? method : "(none)",
          supportImageUpload);
    const bool takes = file != nullptr && supportImageUpload == 1 && method != nullptr &&
                       std::strstr(method, "POST") != nullptr;
    if (takes) LOG_D("notify with image upload");
    return takes;
}

int32_t addPicture(CurlHandle_t* request, const AvPushFileObject& file) {
    if (file.type != AV_PUSH_FILE_BY_BUFFER && file.type != AV_PUSH_FILE_BY_PATH) {
        LOG_E("Unknown file upload type!!");
        return AV_ER_HTTPS_FAILED;
    }
    const FormData_t part{.content_type = "image/jpeg",
                          .field_name = "upload",
                          .file_name = "event.jpg",
                          .type = file.type == AV_PUSH_FILE_BY_BUFFER ? TYPE_FILE_DATA : TYPE_FILE_PATH,
                          .file_path_or_data = file.file_data,
                          .size = file.file_size};
    if (const int32_t error = qovaCurlHttpsAddMultipartForm(request, &part)) {
        LOG_E("qovaCurlHttpsAddMultipartForm()=%d) ,return AV_ER_CURL_ERROR(%d)", error, AV_ER_HTTPS_FAILED);
        return AV_ER_HTTPS_FAILED;
    }
    return 0;
}

size_t answerSize(const CurlHandle_t* request) {
    const char* answer = qovaCurlHttpsGetResponseString(request);
    return answer != nullptr ? std::strlen(answer) : 0;
}

/// One service's request; the answers are not told, since they may repeat what the request carried.
int32_t pushTo(const QOVAJsonObject* service, const QOVAJsonObject* parameters, const AvPushFileObject* file,
               uint32_t timeout_msec, uint32_t* abort_flag) {
    const char* serviceUrl = nullptr;
    if (const int32_t error = QOVA_Json_Obj_Get_Sub_Obj_String(service, "url", &serviceUrl)) return error;
    PushUrl url;
    if (const int32_t error = pushUrl(serviceUrl, parameters, url)) return error;
    const bool withPicture = takesThePicture(service, file);

    CurlHandle_t* made = nullptr;
    const auto seconds = static_cast<uint32_t>((uint64_t{timeout_msec} + kMsPerSecond - 1) / kMsPerSecond);
    if (const int32_t error = qovaCurlHttpsCreateHandle(withPicture ? HTTP_METHOD_POST : HTTP_METHOD_GET,
                                                        url.text(), nullptr, seconds, &made)) {
        LOG_E("qovaCurlHttpsCreateHandle failed with ret %d", error);
        return AV_ER_MEM_INSUFF;
    }
    const HttpsRequest request(made);
    if (withPicture) {
        if (const int32_t error = addPicture(request.get(), *file)) return error;
    }

    const int32_t status = qovaCurlHttpsPerform(request.get(), abort_flag);
    LOG_D("qovaCurlHttpsPerform ret[%d]", status);
    if (status >= 200 && status <= 299) {
        LOG_D("push notification answered with %zu bytes", answerSize(request.get()));
        return 0;
    }
    switch (status) {
        case HTTPS_ER_TIMEOUT:
            LOG_W("push notification qovaCurlHttpsPerform timeout");
            return AV_ER_TIMEOUT;
        case HTTPS_ER_ABORTED:
            LOG_W("push notification qovaCurlHttpsPerform force stop");
            return AV_ER_SERVER_FORCE_STOPPED;
        default:
            break;
    }
    if (status <= 0) {
        LOG_E("push notification qovaCurlHttpsPerform fail ret[%d]", status);
    } else {
        LOG_W("push notification qovaCurlHttpsPerform fail: status %d, %zu bytes", status,
              answerSize(request.get()));
    }
    return AV_ER_HTTPS_FAILED;
}

/// A copy of the services, for a walk that holds no lock.
int32_t copyServices(NotificationInfo& info, OwnedJson& services) {
    const Lock lock(info.lock);
    QOVAJsonObject* array = nullptr;
    if (const int32_t error = QOVA_Json_Obj_Get_Sub_Obj(info.notification_list, "NotificationList", &array))
        return error;
    QOVAJsonObject* copy = nullptr;
    if (const int32_t error = QOVA_Json_Obj_Clone_Obj(array, &copy)) return error;
    services.reset(copy);
    return 0;
}

}  // namespace

int32_t Push_Notification(PushInterface* push_interface, const QOVAJsonObject* notification_obj,
                          AvPushFileObject* file_obj, uint32_t timeout_msec, uint32_t* abort_flag) {
    if (push_interface == nullptr || notification_obj == nullptr) return AV_ER_INVALID_ARG;
    OwnedJson services;
    if (const int32_t error = copyServices(*av::implementationOf(push_interface), services)) return error;
    const int32_t count = QOVA_Json_Obj_Get_Array_length(services.get());
    if (count < 0) return count;
    if (count == 0) return AV_ER_PUSH_LIST_EMPTY;

    // One service that fails, a registration gone stale say, must not keep the event from the others:
    // each is tried, and the first failure told once all have been. The module's end stops the walk.
    int32_t first = 0;
    for (int32_t index = count - 1; index >= 0; --index) {
        QOVAJsonObject* service = nullptr;
        int32_t result = QOVA_Json_Obj_Get_Array_Element(services.get(), index, &service);
        if (result != 0) {
            LOG_E("Get notification obj in list failed");
        } else {
            result = pushTo(service, notification_obj, file_obj, timeout_msec, abort_flag);
        }
        if (first == 0) first = result;
        if (result == AV_ER_SERVER_FORCE_STOPPED) break;
    }
    return first;
}
