// Push notification's public calls and the module's state: enabled after avInitialize, ended by
// avDeInitialize, which first aborts a push in progress. The application's threads.
#include "allocation.h"
#include "cloud/push.h"
#include "module/av_module.h"
#include "qova_log.h"

using namespace pelx;

namespace {

constexpr LogSource kLog{MODULE_AV, "AV"};

constexpr uint32_t kAborted = 1;

/// Guards the state pointer. Taken after the interface's lock, by an append that reads the application's
/// callback, and never held while another lock is taken.
Mutex gPushLock;
PushNotificationInfo* gPushNotificationInfo = nullptr;

/// Counts the call in as one of the module's, so that its end waits for it; not while the module is off.
class PushCall {
public:
    PushCall() : counted_(av::enterCall(nullptr, -1)) {}
    PushCall(const PushCall&) = delete;
    PushCall& operator=(const PushCall&) = delete;
    ~PushCall() {
        if (counted_) avLeaveAPI(nullptr, -1);
    }

    bool counted() const { return counted_; }

private:
    bool counted_;
};

int32_t push(QOVAJsonObject* notification_obj, AvPushFileObject* file, uint32_t timeout_msec) {
    if (notification_obj == nullptr) return AV_ER_INVALID_ARG;
    const PushCall call;
    if (!call.counted()) return AV_ER_NOT_INITIALIZED;
    PushNotificationInfo* state = nullptr;
    {
        // The state lives until the module's end, which waits for this call.
        const Lock lock(gPushLock);
        state = gPushNotificationInfo;
    }
    if (state == nullptr) return AV_ER_PUSH_NOT_ENABLED;
    __atomic_store_n(&state->abort_flag, 0, __ATOMIC_SEQ_CST);
    // An end that raised the flag before it was cleared has marked the module first.
    if (!_IsAvInitialized()) __atomic_store_n(&state->abort_flag, kAborted, __ATOMIC_SEQ_CST);
    return state->push_interface->PushNotification(state->push_interface, notification_obj, file,
                                                   timeout_msec, &state->abort_flag);
}

}  // namespace

PushInterface* getPushInterface() {
    const Lock lock(gPushLock);
    return gPushNotificationInfo != nullptr ? gPushNotificationInfo->push_interface : nullptr;
}

int32_t DeviceNotificationSettingChangeCb(PushInterface* /*push_interface*/, const char* settings) {
    avNotificationSettingChangeFn callback = nullptr;
    {
        const Lock lock(gPushLock);
        if (gPushNotificationInfo != nullptr) callback = gPushNotificationInfo->callback;
    }
    return callback != nullptr ? callback(settings) : 0;
}

int32_t avServEnablePushNotification(const char* key, const char* setting_str,
                                     avNotificationSettingChangeFn callback) {
    if (key == nullptr || callback == nullptr || key[0] == '\0' ||
        (setting_str != nullptr && setting_str[0] == '\0'))
        return AV_ER_INVALID_ARG;
    const PushCall call;
    if (!call.counted()) return AV_ER_NOT_INITIALIZED;

    if (getPushInterface() != nullptr) return AV_ER_PUSH_ALREADY_ENABLED;
    Owned<PushNotificationInfo> state = makeOwned<PushNotificationInfo>();
    if (!state) return AV_ER_MEM_INSUFF;
    // Made without the state's lock, which comes after the interface's.
    if (const int32_t error =
            NewPushInterface(key, setting_str, DeviceNotificationSettingChangeCb, &state->push_interface)) {
        return error;
    }
    state->callback = callback;
    {
        const Lock lock(gPushLock);
        if (gPushNotificationInfo == nullptr) {
            gPushNotificationInfo = state.release();
            return 0;
        }
    }
    // Another enable came first.
    ReleasePushInterface(state->push_interface);
    return AV_ER_PUSH_ALREADY_ENABLED;
}

int32_t avServPushNotification(QOVAJsonObject* notification_obj, uint32_t timeout_msec) {
    return push(notification_obj, nullptr, timeout_msec);
}

int32_t avServPushThumbnail(QOVAJsonObject* notification_obj, AvPushFileObject* thumbnail_obj,
                            uint32_t timeout_msec) {
    const bool withFile =
        thumbnail_obj != nullptr && thumbnail_obj->file_data != nullptr && thumbnail_obj->file_size > 0;
    if (!withFile) LOG_D("push event without file");
    return push(notification_obj, withFile ? thumbnail_obj : nullptr, timeout_msec);
}

void pelx::av::abortPush() {
    const Lock lock(gPushLock);
    if (gPushNotificationInfo != nullptr)
        __atomic_store_n(&gPushNotificationInfo->abort_flag, kAborted, __ATOMIC_SEQ_CST);
}

void pelx::av::releasePush() {
    PushNotificationInfo* state = nullptr;
    {
        const Lock lock(gPushLock);
        state = std::exchange(gPushNotificationInfo, nullptr);
    }
    if (state == nullptr) return;
    ReleasePushInterface(state->push_interface);
    destroy(state);
}
