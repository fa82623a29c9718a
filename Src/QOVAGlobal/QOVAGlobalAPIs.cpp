// The version, the log settings and the region's setters. They keep no state of their own.
#include "pelx/global.h"
#include "qova_log.h"

namespace {

constexpr const char* kRegionCodes[REGION_COUNT] = {"reserved", "cn", "eu", "us", "asia"};

}  // namespace

const char* QOVA_Get_Version_String() {
    return "4.3.7.0-0-g3a1ca44-R0_openssl";
}

int32_t QOVA_Set_Log_Attr(LogAttr log_attr) {
    return QOVA_LOG_SetAttr(MODULE_GLOBAL, &log_attr);
}

int32_t QOVA_Set_Log_Callback(LogFunc callback) {
    QOVA_LOG_SetCallback(callback);
    return QOVA_ER_NoERROR;
}

int32_t QOVA_SDK_Set_Region(QOVARegion region) {
    if (region == REGION_RESERVED || region >= REGION_COUNT) return QOVA_ER_INVALID_ARG;
    return SetMasterRegion(kRegionCodes[region]);
}

int32_t QOVA_SDK_Set_Region_Code(const char* region) {
    return SetMasterRegion(region);
}
