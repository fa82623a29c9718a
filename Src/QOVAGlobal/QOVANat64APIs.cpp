// The NAT64 record that the library keeps for the application, whose threads may all use it at once.
#include <cstring>

#include "bytes.h"
#include "pelx/global.h"
#include "qova_log.h"
#include "sync.h"

using pelx::Lock;

namespace {

constexpr pelx::LogSource kLog{MODULE_GLOBAL, "Global"};

struct PROCESS_ENV_VAR {
    int8_t using_nat64;
    char master_ip_used_for_prefix_nat64[QOVA_MAX_NAT64_ADDRESS_LENGTH + 1];
};

pelx::Mutex gProcEnvVarLock;
PROCESS_ENV_VAR gProcEnvVar{};

bool contains(const char* text, const char* part) {
    return text != nullptr && std::strstr(text, part) != nullptr;
}

}  // namespace

int32_t SetProcEnvVarNat64Prefix(const char* server_ip) {
    if (server_ip == nullptr) {
        LOG_E("NULL server_ip");
        return QOVA_ER_INVALID_ARG;
    }
    if (std::strlen(server_ip) > QOVA_MAX_NAT64_ADDRESS_LENGTH) return QOVA_ER_INVALID_ARG;
    const Lock lock(gProcEnvVarLock);
    pelx::copyText(gProcEnvVar.master_ip_used_for_prefix_nat64, server_ip);
    gProcEnvVar.using_nat64 = 1;
    return QOVA_ER_NoERROR;
}

int32_t GetProcEnvVarNat64Prefix(char* server_ip) {
    if (server_ip == nullptr) return QOVA_ER_INVALID_ARG;
    const Lock lock(gProcEnvVarLock);
    const auto& address = gProcEnvVar.master_ip_used_for_prefix_nat64;
    std::memcpy(server_ip, address, sizeof address);
    return QOVA_ER_NoERROR;
}

int32_t SetProcEnvVarUsingNat64(int8_t using_nat64) {
    if (using_nat64 != 0 && using_nat64 != 1) {
        LOG_E("invalid Nat64 status value");
        return QOVA_ER_INVALID_ARG;
    }
    const Lock lock(gProcEnvVarLock);
    gProcEnvVar.using_nat64 = using_nat64;
    return QOVA_ER_NoERROR;
}

int8_t GetProcEnvVarUsingNat64() {
    const Lock lock(gProcEnvVarLock);
    return gProcEnvVar.using_nat64;
}

int32_t ReInitProcEnvVarInNat64() {
    const Lock lock(gProcEnvVarLock);
    gProcEnvVar = {};
    return QOVA_ER_NoERROR;
}

bool DetermineIpv6Address(const char* address) {
    return contains(address, ":");
}

bool DetermineIpv4MappedIpv6Address(const char* address) {
    return contains(address, "::ffff:");
}
