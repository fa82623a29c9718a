// The one push interface: the list of the services that clients registered, the key of its settings
// text, and the module's state around it. Appends come on a connection's read thread, pushes on the
// application's threads.
#pragma once

#include <cstddef>
#include <cstdint>
#include <type_traits>

#include "cloud/cloud.h"
#include "pelx/av.h"
#include "sync.h"

/// Told of a change of the list, with the new settings text.
using NotificationSettingChangeCb = int32_t (*)(PushInterface* push_interface, const char* settings);

/// The key text holds at most one character less.
constexpr size_t kPushKeySize = 257;
/// The services that the list keeps; a registration past it takes the place of the oldest.
constexpr uint32_t kMaxPushServices = 32;

struct NotificationInfo {
    PushInterface push_interface;
    /// An object with the array "NotificationList". Under lock.
    QOVAJsonObject* notification_list;
    NotificationSettingChangeCb callback;
    /// The latest exported settings, the interface's. Under lock.
    char* settings_str;
    char key[kPushKeySize];
    /// Held by an append for its whole run, so that changes reach the application in their order, and by
    /// a push while it copies the list.
    pelx::Mutex lock;
};
static_assert(std::is_standard_layout_v<NotificationInfo> && offsetof(NotificationInfo, push_interface) == 0);

/// The module's state while push notification is enabled.
struct PushNotificationInfo {
    PushInterface* push_interface;
    avNotificationSettingChangeFn callback;
    /// Raised by the module's end, for the transfer in progress; read and written atomically.
    uint32_t abort_flag;
};

PELX_BEGIN_EXPORTS

/// 0; -20000 for a missing argument; -20024 for a key over 256 characters; -20003; or the settings'
/// failure.
int32_t NewPushInterface(const char* key, const char* setting_str, NotificationSettingChangeCb callback,
                         PushInterface** push_interface);
void ReleasePushInterface(PushInterface* push_interface);

/// Replaces the list by the one of the settings text, or by an empty one for null. On failure the list
/// stays as it was.
int32_t Load_Push_Notification_Settings(NotificationInfo* info, const char* settings);
/// A new settings text of the list, the interface's, into setting_str (null without a list).
int32_t Export_Notification_String(NotificationInfo* info, const char** setting_str);

int32_t Append_Notification(PushInterface* push_interface, const QOVAJsonObject* notification_obj);
int32_t Push_Notification(PushInterface* push_interface, const QOVAJsonObject* notification_obj,
                          AvPushFileObject* file_obj, uint32_t timeout_msec, uint32_t* abort_flag);

/// Hands the settings to the application's callback; 0 when it has none.
int32_t DeviceNotificationSettingChangeCb(PushInterface* push_interface, const char* settings);

PELX_END_EXPORTS

namespace pelx::av {

inline NotificationInfo* implementationOf(PushInterface* push) {
    return reinterpret_cast<NotificationInfo*>(push);
}

/// The module's end: aborts a push in progress, for as often as it waits for the calls.
void abortPush();
/// The module's end, once no call is in progress: push notification goes.
void releasePush();

}  // namespace pelx::av
