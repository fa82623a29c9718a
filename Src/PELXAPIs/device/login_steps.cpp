#include "device/login_steps.h"

#include <algorithm>
#include <optional>

#include "core/core_log.h"
#include "core/locks.h"
#include "core/running.h"
#include "core/settings.h"
#include "device/device_identity.h"
#include "device/login_state.h"
#include "device/login_tasks.h"
#include "device/register.h"
#include "servers/hello.h"
#include "servers/master_query.h"
#include "servers/master_resolver.h"
#include "servers/server_lists.h"
#include "transport/sockets.h"

using namespace pelx;

namespace {

constexpr int64_t kHelloPhaseMs = 5000;
constexpr int64_t kHelloEveryMs = 1000;
/// How long the first answers get before the versions are looked at.
constexpr int64_t kFirstLookMs = 100;

/// A server must speak this protocol version to take a login, and the one below to check a key.
constexpr uint8_t kLeastLoginVersion = 26;
constexpr uint8_t kLeastKeyVersion = 23;

constexpr int64_t kRegisterPhaseMs = 60'000;
constexpr int32_t kRegisterStepMs = 100;
constexpr int32_t kFirstRegisterGapMs = 500;
constexpr int32_t kShortestRegisterGapMs = 100;
constexpr int32_t kLongestRegisterGapMs = 10'000;

void greet(TConnection* connection, bool usetcp) {
    if (usetcp) {
        _PELX_SendHello1(connection, {}, CHARA_PELX_DEVICE);
        return;
    }
    for (const VPG_SERVER_INFO& server : LockedServers(deviceIdentity().uid)) {
        _PELX_SendHello1(connection, server.pAddrv6, CHARA_PELX_DEVICE);
    }
}

/// What the hello answers so far say, if they settle it. Over TCP only one server can answer.
std::optional<int32_t> helloVerdict(bool usetcp, size_t& answered) {
    const LockedServers servers(deviceIdentity().uid);
    const auto hasAnswered = [](const VPG_SERVER_INFO& server) { return server.pProtocolVer != 0; };
    const auto takesLogin = [](const VPG_SERVER_INFO& server) {
        return server.pProtocolVer >= kLeastLoginVersion;
    };
    answered = static_cast<size_t>(std::count_if(servers.begin(), servers.end(), hasAnswered));
    if (std::any_of(servers.begin(), servers.end(), takesLogin)) return PELX_ER_NoERROR;
    if (answered > 0 && (usetcp || answered == servers.size())) return PELX_ER_SERVER_NOT_SUPPORT;
    return std::nullopt;
}

/// The interval between the first two registers, which doubles after each; and the grain of the times at
/// which they go out.
struct RegisterPace {
    int32_t stepMs = kRegisterStepMs;
    int32_t gapMs = kFirstRegisterGapMs;
};

RegisterPace registerPace() {
    RegisterPace pace;
    if (const std::optional<int32_t> value = numberFromEnvironment("PELX_INIT_LOGIN_INTERVAL_MS")) {
        LOG_D("get PELX_INIT_LOGIN_INTERVAL_MS env value[%dms]", *value);
        if (*value > 0)
            pace.stepMs = pace.gapMs = std::clamp(*value, kShortestRegisterGapMs, kLongestRegisterGapMs);
    }
    LOG_D("set init login_interval[%dms]", pace.gapMs);
    return pace;
}

/// The first step at or after the time.
int64_t onStep(int64_t ms, int32_t stepMs) {
    return (ms + stepMs - 1) / stepMs * stepMs;
}

void registerOnce(TConnection* connection, bool usetcp) {
    if (usetcp) {
        if (connection != nullptr)
            _PELX_SendDeviceRegister(connection, serverLink().server, MSG_DEVICE_REGISTER);
    } else if (!registerAtList(connection) && deviceHasKey()) {
        LOG_E("  [SendLoginToP2PServer] can't find P2P server for Auth.");
    }
}

}  // namespace

const DeviceLoginFunctions gLoginFunc{
    .OpenSocket = OpenSocket,
    .ResolveMasterDomain = ResolveMasterDomain,
    .QueryP2PServerList = QueryP2PServerList,
    .SendHelloToP2PServer = SendHelloToP2PServer,
    .SendLoginToP2PServer = SendLoginToP2PServer,
    .CreateLoginTasks = CreateLoginTasks,
};

int32_t OpenSocket() {
    for (int32_t (*open)() : {PELX_OpenUDP_P2PSocket, PELX_OpenUDP_LANSocket}) {
        if (const int32_t result = open(); result != PELX_ER_NoERROR) {
            LOG_ERROR_CODE(result);
            return result;
        }
    }
    return PELX_ER_NoERROR;
}

int32_t SendHelloToP2PServer(TConnection* connection, bool usetcp, int32_t /*index*/) {
    if (!usetcp && gbTcpRelayMode != 0) {
        LOG_D("[SendHelloToP2PServer] on TCP relay mode");
        return PELX_ER_FAIL;
    }
    const Deadline end = Deadline::afterMs(kHelloPhaseMs);
    Deadline nextHello = Deadline::afterMs(0);
    Deadline firstLook = Deadline::never();
    size_t answered = 0;
    for (;;) {
        const uint32_t seen = gProgress.notices();
        if (!coreRunning()) return PELX_ER_NOT_INITIALIZED;
        if (nextHello.passed()) {
            greet(connection, usetcp);
            // The versions may be a former login's: the servers are greeted again all the same, since their
            // answers also renew our NAT records and LAN address, which the registers carry.
            if (firstLook.isNever()) firstLook = Deadline::afterMs(kFirstLookMs);
            nextHello = usetcp ? Deadline::never() : Deadline::afterMs(kHelloEveryMs);
        }
        if (firstLook.passed()) {
            if (const std::optional<int32_t> verdict = helloVerdict(usetcp, answered)) return *verdict;
            if (end.passed()) return answered > 0 ? PELX_ER_SERVER_NOT_SUPPORT : PELX_ER_FAIL;
        }
        gProgress.waitForNotice(seen, std::min({end, nextHello, firstLook.passed() ? end : firstLook}));
    }
}

int32_t SendLoginToP2PServer(TConnection* connection, bool usetcp, int32_t /*index*/) {
    RegisterPace pace = registerPace();
    const Deadline::Clock::time_point start = Deadline::Clock::now();
    const auto at = [start](int64_t ms) {
        return Deadline::after(start + Millis(ms) - Deadline::Clock::now());
    };
    const Deadline end = at(kRegisterPhaseMs / pace.stepMs * pace.stepMs);
    int64_t dueMs = 0;
    Deadline due = at(dueMs);
    for (;;) {
        const uint32_t seen = gProgress.notices();
        if (!coreRunning()) return PELX_ER_NOT_INITIALIZED;
        if (due.passed()) {
            registerOnce(connection, usetcp);
            dueMs = onStep(dueMs + pace.gapMs, pace.stepMs);
            pace.gapMs = std::min(pace.gapMs * 2, kLongestRegisterGapMs);
            // A datagram may be lost, the one register on a stream is not.
            due = usetcp ? Deadline::never() : at(dueMs);
        }
        // The login's success is reported next, and must not overtake the report of the answer.
        if ((gLoginInfo & PELX_LOGIN_REGISTERED) != 0 && loginReportsSettled()) return PELX_ER_NoERROR;
        if (end.passed()) return PELX_ER_FAIL;
        gProgress.waitForNotice(seen, std::min(end, due));
    }
}

bool pelx::registerAtList(TConnection* connection) {
    const bool hasKey = deviceHasKey();
    bool counted = false;
    for (const VPG_SERVER_INFO& server : LockedServers(deviceIdentity().uid)) {
        if (server.pProtocolVer == 0) {
            _PELX_SendHello1(connection, server.pAddrv6, CHARA_PELX_DEVICE);
            continue;
        }
        if (hasKey && server.pProtocolVer < kLeastKeyVersion) continue;
        counted = true;
        if (server.pAddrv6.isSet()) _PELX_SendDeviceRegister(connection, server.pAddrv6, MSG_DEVICE_REGISTER);
    }
    return counted;
}
