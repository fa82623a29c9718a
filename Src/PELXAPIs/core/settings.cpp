#include "core/settings.h"

#include <algorithm>
#include <cstdlib>

#include "core/core_log.h"
#include "core_internal.h"
#include "nat/nat_track.h"
#include "session/session_record.h"

namespace {

constexpr int32_t kPhaseDefault = -1;
constexpr int32_t kDefaultAliveSeconds = 60;
constexpr int32_t kPortExtensions = 127;
constexpr uint32_t kNatTypeForStrangers = 99999;

void logTimeout(const char* setter, uint32_t timeout) {
    LOG_D("%s is called, nTimeout[%d]", setter, static_cast<int32_t>(timeout));
}

}  // namespace

std::atomic<uint16_t> gP2PLocalUdpPort{0};
std::atomic<bool> gFixedPort{false};
std::atomic<int32_t> gbTcpRelayMode{0};
std::atomic<bool> gEnableAutoWakeUp{false};
std::atomic<int32_t> gnLANConnectionTimeout{kPhaseDefault};
std::atomic<int32_t> gnP2PConnectionTimeout{kPhaseDefault};
std::atomic<int32_t> gnSessionAliveTimeout{kDefaultAliveSeconds};
std::atomic<uint16_t> gnInstanceID{0};
std::atomic<int32_t> __nP2PServerPortExtend{0};
std::atomic<int32_t> device_auth_type{pelx::kNoAuthentication};
std::atomic<int32_t> gAdvanceMode{0};

std::optional<int32_t> pelx::numberFromEnvironment(const char* name) {
    const char* text = std::getenv(name);
    if (text == nullptr) return std::nullopt;
    return static_cast<int32_t>(std::clamp<long long>(std::strtoll(text, nullptr, 10), INT32_MIN, INT32_MAX));
}

void pelx::startSettings(uint16_t udpPort) {
    gP2PLocalUdpPort = udpPort;
    gFixedPort = udpPort != 0;
    gnInstanceID = GenShortRandomID();
    __nP2PServerPortExtend = qova_platform_rand() % kPortExtensions;
}

void pelx::resetSettings() {
    gbTcpRelayMode = 0;
    gEnableAutoWakeUp = false;
    gnLANConnectionTimeout = kPhaseDefault;
    gnP2PConnectionTimeout = kPhaseDefault;
}

void PELX_Get_Version(uint32_t* Version) {
    if (Version != nullptr) *Version = pelx::kCoreVersion;
}

const char* PELX_Get_Version_String() {
    return "4.3.7.0-0-g3a1ca44-R0_openssl";
}

void PELX_Set_Log_Path(const char* path, int32_t nMaxSize) {
    QOVA_LOG_SetPath(MODULE_PELX, path, nMaxSize);
}

int32_t PELX_Set_Log_Attr(LogAttr log_attr) {
    return QOVA_LOG_SetAttr(MODULE_PELX, &log_attr);
}

void PELX_TCPRelayOnly_TurnOn() {
    gbTcpRelayMode = 1;
    LOG_D("Only TCP relay mode turn on");
}

void PELX_Setup_LANConnection_Timeout(uint32_t nTimeout) {
    logTimeout(__func__, nTimeout);
    gnLANConnectionTimeout = static_cast<int32_t>(nTimeout);
}

void PELX_Setup_P2PConnection_Timeout(uint32_t nTimeout) {
    logTimeout(__func__, nTimeout);
    gnP2PConnectionTimeout = static_cast<int32_t>(nTimeout);
}

void PELX_Setup_Session_Alive_Timeout(uint32_t nTimeout) {
    logTimeout(__func__, nTimeout);
    // The largest values mean "never", and must not turn negative and end every session at once.
    gnSessionAliveTimeout = static_cast<int32_t>(std::clamp<uint32_t>(nTimeout, 1, INT32_MAX));
}

uint32_t PELX_Get_Nat_Type(uint32_t tag) {
    return tag == pelx::kCallerTag ? uint32_t{getMyNat()} : kNatTypeForStrangers;
}

void PELX_Set_Anvance_Mode(uint32_t tag, int32_t mode) {
    if (tag == pelx::kCallerTag) gAdvanceMode = mode;
}
