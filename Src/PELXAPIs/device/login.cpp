// The device's login calls, on the application's thread: who may log in, the order of the steps, and what a
// failure undoes. The steps themselves are in login_steps.cpp; what keeps the login going afterwards runs on
// the task thread.
#include "device/login.h"

#include "bytes.h"
#include "core/core_log.h"
#include "core/running.h"
#include "device/device_identity.h"
#include "device/keep_alive.h"
#include "device/login_state.h"
#include "device/login_steps.h"
#include "device/login_tasks.h"
#include "servers/master_tcp.h"
#include "session/session_table.h"
#include "transport/sockets.h"
#include "wire/identity.h"

using namespace pelx;

namespace {

/// After this many malformed UIDs every login is refused, as the application is plainly broken. The count
/// lives for the process and wraps at 256.
constexpr uint8_t kMostMalformedUids = 3;
std::atomic<uint8_t> gMalformedUidCount{0};

/// The test and the setting are one step, so that of two logins at once one is refused.
bool takeLoginFlag() {
    uint32_t idle = 0;
    if (gbFlagDeviceLogin.compare_exchange_strong(idle, 1)) return true;
    LOG_E("[%s] Error: Login has executed already! ret %d", "PELX_Device_Login",
          PELX_ER_LOGIN_ALREADY_CALLED);
    return false;
}

bool admitUid(const char* uid) {
    if (IsUIDFormatValid(uid) && gMalformedUidCount < kMostMalformedUids) return true;
    ++gMalformedUidCount;
    LOG_ERROR_CODE(PELX_ER_INVALID_UID);
    return false;
}

/// The checks that refuse a login before it changes anything. On admission the device has its UID, and its
/// key when one is given; without one it keeps the key that it has.
int32_t admit(const CoreCall& call, const char* uid, const DeviceLoginInput* input) {
    LOG_D("[%s] enter.", "PELX_Device_Login");
    if (!call) {
        LOG_E("[%s] Error: Not Initialized! ret %d", "PELX_Device_Login", PELX_ER_NOT_INITIALIZED);
        return PELX_ER_NOT_INITIALIZED;
    }
    if (!admitUid(uid)) return PELX_ER_INVALID_UID;
    if (!takeLoginFlag()) return PELX_ER_LOGIN_ALREADY_CALLED;
    setDeviceIdentity(uid, input);
    return PELX_ER_NoERROR;
}

/// Gives the device's own record the UID and role, and tells the application that the login has begun.
void startDeviceSession() {
    SESSION_INFO& session = gDeviceSessionInfo;
    InitSessionInfo(session);
    {
        const Lock lock(gSessionLock);
        copyText(session.UID, deviceIdentity().uid);
        session.character = CHARA_PELX_DEVICE;
    }
    raiseLoginBit(PELX_LOGIN_STARTED);
}

/// What a failed step answers. A stop of the core meanwhile is the cause, whatever the step made of it: a
/// fallback to TCP that the stop ends sees only that no master or server was reached.
int32_t failure(int32_t result) {
    return coreRunning() ? result : PELX_ER_NOT_INITIALIZED;
}

/// What every failure from the masters on undoes. The identity stays: the device still answers on the LAN.
int32_t fail(int32_t result) {
    // The round's attempts too: a late winner would otherwise become the link of a device not logged in.
    stopServerConnection();
    gbFlagUseTcpSocket = false;
    _ReleaseSession(gDeviceSessionInfo);
    gbFlagDeviceLogin = 0;
    return failure(result);
}

/// The index of the device's server list, over TCP to the masters when UDP gets no answer; or a code.
int32_t queryServerList(SESSION_INFO& session, const char* fallbackLine, logLevel_t fallbackLevel) {
    int32_t index = gLoginFunc.QueryP2PServerList(session, false);
    if (index == PELX_ER_MASTER_NOT_RESPONDING) {
        LOG_AT(fallbackLevel, "%s", fallbackLine);
        if (PELX_TcpConnectToMaster(session) == PELX_ER_NoERROR) {
            index = gLoginFunc.QueryP2PServerList(session, true);
            CloseAllTcpMasterConnections(session);
        }
    }
    return index;
}

/// The hello, over a TCP connection to a server when no server answers it over UDP.
int32_t greetServers(SESSION_INFO& session, int32_t index, const char* fallbackLine) {
    int32_t result = gLoginFunc.SendHelloToP2PServer(sharedConnection(), false, index);
    if (result != PELX_ER_FAIL) return result;
    LOG_W("%s", fallbackLine);
    if (PELX_TCPConnectToServer(session, true, false) != PELX_ER_NoERROR) return result;
    gbFlagUseTcpSocket = true;
    return gLoginFunc.SendHelloToP2PServer(serverLink().connection, true, index);
}

int32_t registerAtServers(int32_t index) {
    if (gbFlagUseTcpSocket) return gLoginFunc.SendLoginToP2PServer(serverLink().connection, true, index);
    return gLoginFunc.SendLoginToP2PServer(sharedConnection(), false, index);
}

void reportSuccess() {
    const uint32_t bits = raiseLoginBit(PELX_LOGIN_SUCCEEDED);
    LOG_I("Login success (%X)", bits);
}

/// From the masters to the tasks: the part that the full and the shortened login share, but for their log
/// lines and the tasks that they leave behind.
struct LoginLines {
    const char* queryFallback;
    /// The full login only notes the move to TCP masters, which the shortened one warns of.
    logLevel_t queryFallbackLevel;
    const char* helloFallback;
};

int32_t reachServers(SESSION_INFO& session, const LoginLines& lines, int32_t (*startTasks)()) {
    const int32_t index = queryServerList(session, lines.queryFallback, lines.queryFallbackLevel);
    if (index < 0) {
        LOG_E("[%s] QueryP2PServerList [%d]!!!", "PELX_Device_Login", index);
        _ReleaseSession(session);
        gbFlagDeviceLogin = 0;
        return failure(index);
    }
    if (const int32_t result = greetServers(session, index, lines.helloFallback); result < 0) {
        LOG_E("[%s] SendHelloToP2PServer fail: %d", "PELX_Device_Login", result);
        return fail(result);
    }
    if (const int32_t result = registerAtServers(index); result < 0) {
        LOG_E("[%s] SendLoginToP2PServer fail: %d", "PELX_Device_Login", result);
        return fail(result);
    }
    if (const int32_t result = startTasks(); result < 0) return fail(result);
    reportSuccess();
    return PELX_ER_NoERROR;
}

int32_t resolveMasters(SESSION_INFO& session) {
    const int32_t result = gLoginFunc.ResolveMasterDomain(session);
    if (result == PELX_ER_NoERROR) return result;
    LOG_E("[%s] ResolveMasterDomain fail: %d", "PELX_Device_Login", result);
    _ReleaseSession(session);
    gbFlagDeviceLogin = 0;
    return result;
}

int32_t logIn(const char* uid, const DeviceLoginInput* input) {
    const CoreCall call;
    if (const int32_t result = admit(call, uid, input); result != PELX_ER_NoERROR) return result;
    if (const int32_t result = gLoginFunc.OpenSocket(); result != PELX_ER_NoERROR) {
        gbFlagDeviceLogin = 0;
        return result;
    }
    startDeviceSession();
    if (const int32_t result = resolveMasters(gDeviceSessionInfo); result != PELX_ER_NoERROR) return result;
    return reachServers(gDeviceSessionInfo,
                        {.queryFallback = "@[QueryVPGServerList] QueryP2PServerList: UDP fail, try TCP",
                         .queryFallbackLevel = LEVEL_DEBUG,
                         .helloFallback = "[PELX_Device_Login] SendHelloToP2PServer UDP fail, try TCP"},
                        gLoginFunc.CreateLoginTasks);
}

int32_t startOnlyLoginTask() {
    if (startLoginTask()) return PELX_ER_NoERROR;
    LOG_ERROR_CODE(PELX_ER_CONNECTION_MANAGER_FAILED);
    return PELX_ER_CONNECTION_MANAGER_FAILED;
}

}  // namespace

int32_t PELX_Device_Login(const char* UID, const char* /*DeviceName*/, const char* /*DevicePWD*/) {
    return logIn(UID, nullptr);
}

int32_t PELX_Device_LoginEx(const char* UID, const DeviceLoginInput* input) {
    LOG_D("[%s]...", __func__);
    if (input == nullptr || input->cb != sizeof(DeviceLoginInput) ||
        input->authentication_type != AUTHENTICATE_BY_KEY || !PELXCheckAuthKeyIsValid(input->auth_key)) {
        LOG_ERROR_CODE(PELX_ER_INVALID_ARG);
        return PELX_ER_INVALID_ARG;
    }
    return logIn(UID, input);
}

int32_t PELX_Device_Login_Ex_inner(const char* UID, const DeviceLoginInput* /*input*/, bool valid_uid,
                                   bool skip_resolve_domain) {
    LOG_D("%s [%.*s]...", __func__, PELX_UID_LENGTH, UID != nullptr ? UID : "");
    const CoreCall call;
    if (!call) return PELX_ER_NOT_INITIALIZED;
    // As the full login does: one beside it would give its record a new generation under its feet, and a
    // failure here would let a third one in.
    if (!takeLoginFlag()) return PELX_ER_LOGIN_ALREADY_CALLED;
    if (IsUIDFormatValid(UID)) setDeviceIdentity(UID, nullptr);
    startDeviceSession();
    if (!valid_uid) {
        LOG_W("[%s] Skip login to server", __func__);
        gbFlagDeviceLogin = 0;
        return PELX_ER_NoERROR;
    }
    if (!skip_resolve_domain) {
        if (const int32_t result = resolveMasters(gDeviceSessionInfo); result != PELX_ER_NoERROR)
            return result;
    }
    return reachServers(gDeviceSessionInfo,
                        {.queryFallback = "@[QueryVPGServerList] QueryP2PServerList: UDP fail, try TCP\n\n",
                         .queryFallbackLevel = LEVEL_WARNING,
                         .helloFallback = "[PELX_Device_Login] SendHelloToP2PServer UDP fail, try TCP"},
                        startOnlyLoginTask);
}

int32_t PELX_Set_Master_Pub_Key(const char* /*key*/) {
    return PELX_ER_NOT_SUPPORT;
}

int32_t PELX_Client_Connect_By_Orvila(void* /*client_ctx*/, const char* /*rent_token*/, const char* /*realm*/,
                                      uint32_t /*timeout_msec*/, uint32_t* /*abort_flag*/) {
    return PELX_ER_NOT_SUPPORT;
}

int32_t PELX_Device_Login_By_Orvila(void* /*device_ctx*/) {
    return PELX_ER_NOT_SUPPORT;
}

int32_t PELX_Device_Listen_By_Orvila(void* /*device_ctx*/, uint32_t /*timeout_msec*/) {
    return PELX_ER_NOT_SUPPORT;
}
