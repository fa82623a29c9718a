#include "device/device_identity.h"

#include "bytes.h"
#include "session/session_record.h"
#include "sync.h"

char gMyUID[PELX_UID_LENGTH + 1];
DeviceLoginInput g_login_input;

namespace pelx {
namespace {

Mutex gIdentityLock;

}  // namespace

DeviceIdentity deviceIdentity() {
    const Lock lock(gIdentityLock);
    DeviceIdentity identity{.hasKey = deviceHasKey()};
    copyText(identity.uid, gMyUID);
    fillField(identity.key, textOf(g_login_input.auth_key));
    return identity;
}

bool isOwnUid(const char* uid) {
    const Lock lock(gIdentityLock);
    return gMyUID[0] != '\0' && sameUid(gMyUID, uid);
}

bool isOwnKey(const char* key) {
    const Lock lock(gIdentityLock);
    return deviceHasKey() && sameKey(g_login_input.auth_key, key);
}

void setDeviceIdentity(const char* uid, const DeviceLoginInput* input) {
    const Lock lock(gIdentityLock);
    storeUid(gMyUID, uid);
    if (input == nullptr) return;
    g_login_input = *input;
    device_auth_type = AUTHENTICATE_BY_KEY;
}

void replaceDeviceKey(const char* key) {
    const Lock lock(gIdentityLock);
    std::memcpy(g_login_input.auth_key, key, PELX_AUTH_KEY_LENGTH);
}

void resetDeviceIdentity() {
    const Lock lock(gIdentityLock);
    copyText(gMyUID, "");
    g_login_input = {};
    device_auth_type = kNoAuthentication;
}

}  // namespace pelx
