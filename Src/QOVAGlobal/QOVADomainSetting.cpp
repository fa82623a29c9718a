// The region, the realm and the standalone masters, and the host names made from them.
// The application writes them while the core's threads read them, so one lock guards them all.
// Nothing is logged under it: a log callback may call in here.
#include <algorithm>
#include <cstring>
#include <iterator>
#include <span>

#include "allocation.h"
#include "bytes.h"
#include "host_defaults.h"
#include "pelx/global.h"
#include "qova_log.h"
#include "sync.h"

using pelx::Lock;

namespace {

constexpr pelx::LogSource kLog{MODULE_GLOBAL, "QOVA"};

enum QOVAHostType { HOST_NORMAL, HOST_MASTER, HOST_CN };

constexpr const char* kHostSuffixes[] = {PELX_HOST_SUFFIX_NORMAL, PELX_HOST_SUFFIX_MASTER,
                                         PELX_HOST_SUFFIX_CN};
constexpr const char* kServiceLabels[] = {"c-master", "d-master", "r-master", "gateway",
                                          "rental",   "dm",       "diz"};
static_assert(std::size(kServiceLabels) == SERVICE_DIZ + 1);

constexpr const char* kSharedServicesRealm = "qova";
constexpr uint32_t kHostNameBytes = 512;

pelx::Mutex gSettingsLock;
char gRegion[QOVA_MAX_REGION_LENGTH + 1] = "all";
char gRealm[QOVA_MAX_HOST_CONFIG_LENGTH + 1] = PELX_REALM;
StandaloneMasterInfo gStandaloneMaster[QOVA_MAX_STANDALONE_MASTERS] = PELX_STANDALONE_MASTERS;
bool gbGatewayFromConfig = PELX_GATEWAY_FROM_CONFIG != 0;

bool fitsConfig(const char* text) {
    return strnlen(text, QOVA_MAX_HOST_CONFIG_LENGTH + 1) <= QOVA_MAX_HOST_CONFIG_LENGTH;
}

QOVAHostType hostTypeOf(QOVAServiceType service, std::string_view region) {
    if (region == "cn") return HOST_CN;
    return service == SERVICE_CLIENT_MASTER || service == SERVICE_DEVICE_MASTER ? HOST_MASTER : HOST_NORMAL;
}

const StandaloneMasterInfo* findStandaloneMaster(std::string_view region) {
    for (const StandaloneMasterInfo& master : gStandaloneMaster) {
        if (master.region[0] == '\0') break;
        if (region == master.region) return &master;
    }
    return nullptr;
}

template <class... Texts>
int32_t makeHostName(char** name, const char* format, Texts... texts) {
    pelx::Block<char> text = pelx::makeBlock<char>(kHostNameBytes);
    if (!text) return QOVA_ER_MEM_INSUFFICIENT;
    qova_platform_snprintf(text.get(), kHostNameBytes, format, texts...);
    *name = text.release();
    return QOVA_ER_NoERROR;
}

int32_t nameInConfiguredRegion(QOVAServiceType service, char** name, const char* realm) {
    const Lock lock(gSettingsLock);
    return CreateDomainName(service, name, realm, gRegion);
}

}  // namespace

int32_t SetMasterRegion(const char* region) {
    if (region == nullptr) return QOVA_ER_INVALID_ARG;
    LOG_I("SetMasterRegion [%.*s]", QOVA_MAX_REGION_LENGTH, region);
    const Lock lock(gSettingsLock);
    pelx::copyText(gRegion, region);
    return QOVA_ER_NoERROR;
}

int32_t QOVA_SDK_Set_Host_Config(const char* realm, const StandaloneMasterInfo* masters, int32_t count,
                                 int32_t gateway_from_config) {
    if (realm == nullptr) realm = "";
    if (!fitsConfig(realm) || count < 0 || count > QOVA_MAX_STANDALONE_MASTERS) return QOVA_ER_INVALID_ARG;
    if (masters == nullptr && count > 0) return QOVA_ER_INVALID_ARG;
    for (const StandaloneMasterInfo& master : std::span(masters, static_cast<size_t>(count))) {
        if (!fitsConfig(master.region) || !fitsConfig(master.master_url)) return QOVA_ER_INVALID_ARG;
    }

    const Lock lock(gSettingsLock);
    pelx::copyText(gRealm, realm);
    StandaloneMasterInfo* unused = std::copy_n(masters, count, gStandaloneMaster);
    std::fill(unused, std::end(gStandaloneMaster), StandaloneMasterInfo{});
    gbGatewayFromConfig = gateway_from_config != 0;
    return QOVA_ER_NoERROR;
}

int32_t GetRealm(char* buffer, int32_t size) {
    if (buffer == nullptr || size <= 0) return QOVA_ER_INVALID_ARG;
    const Lock lock(gSettingsLock);
    std::fill_n(buffer, size, '\0');
    pelx::textOf(gRealm).copy(buffer, static_cast<size_t>(size));
    return QOVA_ER_NoERROR;
}

int32_t CreateDomainName(QOVAServiceType service, char** name, const char* realm, const char* region) {
    if (service >= std::size(kServiceLabels) || name == nullptr || realm == nullptr || region == nullptr) {
        return QOVA_ER_INVALID_ARG;
    }
    const bool isWholeDomain = std::strchr(realm, '.') != nullptr;
    const char* suffix = isWholeDomain ? "" : kHostSuffixes[hostTypeOf(service, region)];
    return makeHostName(name, "%s-%s-%s%s", region, kServiceLabels[service], realm, suffix);
}

int32_t SearchStandaloneDomainName(const char* region, char** name) {
    if (region == nullptr || name == nullptr) return QOVA_ER_INVALID_ARG;
    const Lock lock(gSettingsLock);
    const StandaloneMasterInfo* master = findStandaloneMaster(region);
    return master != nullptr ? makeHostName(name, "%s", master->master_url) : QOVA_ER_INVALID_ARG;
}

int32_t CreateDomainNameFromConfig(QOVAServiceType service, const char* region, char** name) {
    const Lock lock(gSettingsLock);
    // A standalone master that memory ran out for must not be replaced by some other host.
    const int32_t result = SearchStandaloneDomainName(region, name);
    return result == QOVA_ER_INVALID_ARG ? CreateDomainName(service, name, gRealm, region) : result;
}

int32_t GetMasterDomainName(int32_t is_rental, int32_t role, const char* region, char** name) {
    if (role != QOVA_ROLE_CLIENT && role != QOVA_ROLE_DEVICE) {
        LOG_E("GetMasterDomainName unknow role[%d], something wrong!!\n", role);
        return QOVA_ER_UNKNOWN_ROLE;
    }
    QOVAServiceType service = role == QOVA_ROLE_DEVICE ? SERVICE_DEVICE_MASTER : SERVICE_CLIENT_MASTER;
    if (is_rental != 0) service = SERVICE_RENTAL_MASTER;

    const Lock lock(gSettingsLock);
    return CreateDomainNameFromConfig(service, region != nullptr && *region != '\0' ? region : gRegion, name);
}

int32_t GetOrvilaGatewayDomainName(char** name, const char* realm) {
    const Lock lock(gSettingsLock);
    if (gbGatewayFromConfig) return CreateDomainNameFromConfig(SERVICE_ORVILA_GATEWAY, gRegion, name);
    return nameInConfiguredRegion(SERVICE_ORVILA_GATEWAY, name, realm);
}

int32_t GetRentalDomainName(char** name) {
    return nameInConfiguredRegion(SERVICE_RENTAL, name, kSharedServicesRealm);
}

int32_t GetDizDomainName(char** name) {
    return nameInConfiguredRegion(SERVICE_DIZ, name, kSharedServicesRealm);
}
