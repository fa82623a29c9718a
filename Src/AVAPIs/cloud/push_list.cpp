// A client's registration of a push service: it replaces those of the same service at the end of the
// list, and the application gets the new settings text. On the read thread of the client's connection,
// under the interface's lock.
#include <cstring>

#include "cloud/push.h"
#include "owned_json.h"
#include "qova_log.h"

using namespace pelx;

namespace {

constexpr LogSource kLog{MODULE_AV, "AV"};

/// The characters of a string member; null when it is absent or no string.
const char* stringMember(const QOVAJsonObject* object, const char* key) {
    QOVAJsonObject* member = nullptr;
    const char* text = nullptr;
    if (QOVA_Json_Obj_Get_Sub_Obj(object, key, &member) != QOVA_JSON_ER_NoERROR ||
        QOVA_Json_Obj_Get_Type(member) != JSON_TYPE_STRING || QOVA_Json_Obj_Get_String(member, &text) != 0) {
        return nullptr;
    }
    return text;
}

/// The array of the list object, made when a loaded list has none.
QOVAJsonObject* listArray(NotificationInfo& info, int32_t& error) {
    QOVAJsonObject* array = nullptr;
    error = QOVA_Json_Obj_Get_Sub_Obj(info.notification_list, "NotificationList", &array);
    if (error == QOVA_JSON_ER_NoERROR && QOVA_Json_Obj_Get_Type(array) == JSON_TYPE_ARRAY) return array;
    if (QOVA_Json_Obj_Get_Type(info.notification_list) != JSON_TYPE_OBJECT) {
        QOVAJsonObject* fresh = QOVA_Json_Obj_New_Empty_Obj();
        if (fresh == nullptr) {
            error = AV_ER_MEM_INSUFF;
            return nullptr;
        }
        QOVA_Json_Obj_Release(std::exchange(info.notification_list, fresh));
    }
    OwnedJson made(QOVA_Json_Obj_New_Empty_Array());
    array = made.get();
    error = addMember(info.notification_list, "NotificationList", std::move(made));
    return error == QOVA_JSON_ER_NoERROR ? array : nullptr;
}

enum class Walk { kAppend, kAlreadyThere };

/// Looks at every element, from the last, before anything changes: an equal one ends the walk, and one
/// without a service refuses the registration.
int32_t checkList(const QOVAJsonObject* array, int32_t length, const QOVAJsonObject* registration,
                  Walk& walk) {
    walk = Walk::kAppend;
    for (int32_t index = length - 1; index >= 0; --index) {
        QOVAJsonObject* element = nullptr;
        if (const int32_t error = QOVA_Json_Obj_Get_Array_Element(array, index, &element)) return error;
        int32_t equal = 0;
        if (QOVA_Json_Obj_Equal(element, registration, &equal) == QOVA_JSON_ER_NoERROR && equal == 1) {
            LOG_D("equal object, do not add into notification list");
            walk = Walk::kAlreadyThere;
            return 0;
        }
        if (stringMember(element, "service") == nullptr) {
            LOG_E("Can't find content of service in notification element");
            return AV_ER_INVALID_ARG;
        }
    }
    return 0;
}

void dropService(QOVAJsonObject* array, int32_t length, const char* service) {
    for (int32_t index = length - 1; index >= 0; --index) {
        QOVAJsonObject* element = nullptr;
        if (QOVA_Json_Obj_Get_Array_Element(array, index, &element) != QOVA_JSON_ER_NoERROR) continue;
        const char* other = stringMember(element, "service");
        if (other == nullptr || std::strcmp(other, service) != 0) continue;
        if (const int32_t error = QOVA_Json_Obj_Array_Delete(array, index, 1)) {
            LOG_E("delete notification failed [%d]", error);
        } else {
            LOG_D("delete [%d][%s] notification", index, service);
        }
    }
}

/// Clients register services, so the list has a bound: past it the registration longest in the list goes.
void dropOldest(QOVAJsonObject* array) {
    const int32_t length = QOVA_Json_Obj_Get_Array_length(array);
    if (length <= static_cast<int32_t>(kMaxPushServices)) return;
    const int32_t extra = length - static_cast<int32_t>(kMaxPushServices);
    if (const int32_t error = QOVA_Json_Obj_Array_Delete(array, 0, extra)) {
        LOG_E("delete notification failed [%d]", error);
    } else {
        LOG_D("the list holds %u services: the %d oldest go", kMaxPushServices, extra);
    }
}

}  // namespace

int32_t Append_Notification(PushInterface* push_interface, const QOVAJsonObject* notification_obj) {
    if (push_interface == nullptr || notification_obj == nullptr) return AV_ER_INVALID_ARG;
    const char* service = stringMember(notification_obj, "service");
    if (service == nullptr || stringMember(notification_obj, "url") == nullptr) {
        LOG_E("Can't find content of service in notification element");
        return AV_ER_INVALID_ARG;
    }
    NotificationInfo& info = *av::implementationOf(push_interface);
    const Lock lock(info.lock);

    int32_t error = 0;
    QOVAJsonObject* array = listArray(info, error);
    if (array == nullptr) return error;
    const int32_t length = QOVA_Json_Obj_Get_Array_length(array);
    Walk walk = Walk::kAppend;
    if (const int32_t refused = checkList(array, length, notification_obj, walk)) return refused;
    if (walk == Walk::kAlreadyThere) return 0;

    QOVAJsonObject* copy = nullptr;
    if (const int32_t failed = QOVA_Json_Obj_Clone_Obj(notification_obj, &copy)) return failed;
    OwnedJson added(copy);
    LOG_D("add [%s] into notification list", service);
    if (const int32_t failed = QOVA_Json_Obj_Array_Add(array, added.get())) return failed;
    static_cast<void>(added.release());  // the array's now
    // Only once the new one is in, so that a failure leaves the list as it was.
    dropService(array, length, service);
    dropOldest(array);

    if (info.callback == nullptr) return 0;
    const char* settings = nullptr;
    if (const int32_t failed = Export_Notification_String(&info, &settings)) {
        LOG_E("export notification setting string failed, ret[%d]", failed);
        return failed;
    }
    const int32_t told = info.callback(push_interface, settings);
    LOG_D("NotificationSettingChangeCb ret[%d]", told);
    return 0;
}
