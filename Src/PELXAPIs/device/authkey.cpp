// Replaces a logged-in device's key, on the application's thread (the AV module calls it when a client
// changes the password), and tells the servers at once rather than at the next register.
#include "core/core_log.h"
#include "core/locks.h"
#include "core/running.h"
#include "device/device_identity.h"
#include "device/login_steps.h"
#include "device/register.h"
#include "servers/device_cache.h"
#include "servers/server_lists.h"
#include "transport/sockets.h"
#include "wire/identity.h"

using namespace pelx;

namespace {

/// A datagram may be lost; the servers keep whichever register arrives.
constexpr int kRegisterPasses = 3;
constexpr int64_t kPassGapMs = 10;

int32_t replaceKey(const char* key) {
    if (!deviceHasKey()) {
        LOG_E("[PELX_Device_Update_Authkey] Error: Unknow authentication type!");
        return PELX_ER_UNKNOWN_AUTH_TYPE;
    }
    if (!PELXCheckAuthKeyIsValid(key)) {
        LOG_D("[PELX_Device_Update_Authkey] Error: invalid authentication key!");
        return PELX_ER_INVALID_ARG;
    }
    replaceDeviceKey(key);
    return PELX_ER_NoERROR;
}

void registerOverUdp() {
    const ConnectionRef connection = sharedConnection();
    if (connection == nullptr) return;
    bool counted = false;
    for (int pass = 0; pass < kRegisterPasses && coreRunning(); ++pass) {
        if (pass > 0) gProgress.waitUntil(Deadline::afterMs(kPassGapMs), [] { return !coreRunning(); });
        counted |= registerAtList(connection.get());
    }
    if (!counted && deviceHasKey()) LOG_E("  [PELX_Device_Update_Authkey] can't find P2P server for Auth.");
}

}  // namespace

int32_t PELX_Device_Update_Authkey(const char* new_key) {
    const CoreCall call;
    if (!call) {
        LOG_NOT_INITIALIZED("PELX_Device_Update_Authkey");
        return PELX_ER_NOT_INITIALIZED;
    }
    // Whatever became of the key, the servers hear the one in force: a rejected key changes nothing else.
    const int32_t result = replaceKey(new_key);

    const std::optional<VPG> group = groupOf(deviceIdentity().uid);
    if (!group) {
        if (result == PELX_ER_NoERROR) {
            LOG_W("  [PELX_Device_Update_Authkey] __Search_DeviceInfo error! but authkey is changed");
        }
        return result;
    }
    if (__Search_VPGServerList(*group) < 0) {
        LOG_E("  [PELX_Device_Update_Authkey] __Search_VPGServerList error!");
        return result;
    }
    registerOverTcp(MSG_DEVICE_REGISTER);
    registerOverUdp();
    return result;
}
