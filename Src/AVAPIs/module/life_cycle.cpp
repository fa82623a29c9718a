// The AV module's start and end, the count of public calls in progress, its version, its log settings
// and the translation of lower codes. Any application thread.
#include "allocation.h"
#include "cloud/push.h"
#include "cloud/vsaas.h"
#include "module/av_module.h"
#include "pelx/core/session.h"
#include "qova_log.h"
#include "session/read_thread.h"

namespace {

constexpr pelx::LogSource kLog{MODULE_AV, "AV"};

constexpr int32_t kAvVersion = 0x04030700;
constexpr const char* kAvVersionText = "4.3.7.0-0-g3a1ca44-R0_openssl";
constexpr int32_t kFirmwareVersion = 0x00010001;
constexpr int32_t kDtlsCodesBelow = -50000;
constexpr int32_t kDtlsCodeRise = 30000;
constexpr uint32_t kDefaultClientBufKb = 1024;
/// How long the end waits for a call to leave before it force-stops what was started meanwhile.
constexpr int64_t kEndTurnMs = 50;

/// Serialises the module's start against its end, which refuses a start until it has finished.
pelx::Mutex gLifeLock;

std::atomic<uint32_t> api_enter_count{0};
pelx::Event gApiLeft;  ///< A counted call returned.

void forceStop(IVemroAV* av, int32_t /*index*/) {
    reinterpret_cast<IVemroAVInner*>(av)->SetInner(av, AV_SET_INNER_FORCE_STOP, nullptr, 0);
}

void stopByModule(IVemroAV* av, int32_t /*index*/) {
    reinterpret_cast<IVemroAVInner*>(av)->StopInner(av, AV_STOP_BY_SDK);
}

/// Marks the module as stopping, under the core's session lock so that the core and AV agree on the
/// order of their ends. False when it was not running.
bool beginStopping() {
    const pelx::Lock life(gLifeLock);
    PELX_Session_Lock();
    const bool running = gbFlagAvInitialized == AV_MODULE_ON;
    if (running) gbFlagAvInitialized = AV_MODULE_STOPPING;
    PELX_Session_unLock();
    return running;
}

}  // namespace

std::atomic<int8_t> gbFlagAvInitialized{AV_MODULE_OFF};
std::atomic<uint32_t> gMaxClientBufKbSize{kDefaultClientBufKb};
std::atomic<bool> gUsrSetMaxClientBufKbSize{false};
FirmVer_t g_stFirmVer{};

bool _IsAvInitialized() {
    return gbFlagAvInitialized == AV_MODULE_ON;
}

int32_t avInitialize(int32_t nMaxNumAllowed) {
    const pelx::Lock life(gLifeLock);
    // Also while an end is under way: the table it frees is not to be replaced meanwhile.
    if (gbFlagAvInitialized != AV_MODULE_OFF) return AV_ER_ALREADY_INITIALIZED;
    g_stFirmVer.ver_l = kFirmwareVersion;
    const int32_t size = nMaxNumAllowed > 0 ? nMaxNumAllowed : 1;
    if (!pelx::av::makeIndexTable(size)) {
        LOG_E("no memory for %d AV indexes", size);
        return AV_ER_MEM_INSUFF;
    }
    // The count is never reset: a call that another thread refuses meanwhile counts itself in and out
    // again, and a reset between the two would leave it short by one for ever.
    gbFlagAvInitialized = AV_MODULE_ON;
    LOG_I("avInitialize VERSION[%s] disable Orvila", kAvVersionText);
    return size;
}

int32_t avDeInitialize(void) {
    // AV ends before the core, whose sessions its connections use.
    if (PELX_Check_Session_Status(-1) == PELX_ER_NOT_INITIALIZED) return AV_ER_NOT_INITIALIZED;
    // The end waits for every read thread, and for the calls that a callback on one of them is inside.
    if (pelx::av::onAnyReadThread()) return AV_ER_NO_PERMISSION;
    if (!beginStopping()) return AV_ER_NOT_INITIALIZED;

    // Starts, threads and blocking calls end on their own once their connection is force-stopped; a
    // start that allocated its index meanwhile is force-stopped on the next turn, and so is a push.
    for (;;) {
        const uint32_t seen = gApiLeft.notices();
        pelx::av::forEachConnection(forceStop);
        pelx::av::abortPush();
        if (api_enter_count == 0) break;
        gApiLeft.waitForNotice(seen, pelx::Deadline::afterMs(kEndTurnMs));
    }
    pelx::av::forEachConnection(stopByModule);
    // Connections that the application never stopped still hold their owner's reference.
    pelx::av::dropRemainingOwners();
    // No read thread is left to hand these a client's request.
    pelx::av::releasePush();
    pelx::av::releaseVSaaS();

    const pelx::Lock life(gLifeLock);
    gUsrSetMaxClientBufKbSize = false;
    pelx::av::freeIndexTable();
    gbFlagAvInitialized = AV_MODULE_OFF;
    LOG_D("avDeInitialize done");
    return 0;
}

bool pelx::av::enterCall(const char* name, int32_t index) {
    // Counted first, so that an end that finds no call counted finds this one refused.
    ++api_enter_count;
    if (!_IsAvInitialized()) {
        --api_enter_count;
        gApiLeft.notify();
        return false;
    }
    if (name != nullptr) LOG_D("avEnterAPI[%s] avIndex[%d]", name, index);
    return true;
}

void avEnterAPI(const char* name, int32_t index) {
    ++api_enter_count;
    if (name != nullptr) LOG_D("avEnterAPI[%s] avIndex[%d]", name, index);
}

void avLeaveAPI(const char* name, int32_t index) {
    if (name != nullptr) LOG_D("avLeaveAPI[%s] avIndex[%d]", name, index);
    --api_enter_count;
    gApiLeft.notify();
}

uint32_t avIsAPIProcessing() {
    return api_enter_count;
}

int32_t avErrorCodeCheck(int32_t code) {
    return code < kDtlsCodesBelow ? code + kDtlsCodeRise : code;
}

int32_t pelx::av::sessionFate(int32_t coreCode) {
    switch (coreCode) {
        case PELX_ER_SESSION_CLOSE_BY_REMOTE:
            return AV_ER_SESSION_CLOSE_BY_REMOTE;
        case PELX_ER_REMOTE_TIMEOUT_DISCONNECT:
            return AV_ER_REMOTE_TIMEOUT_DISCONNECT;
        case PELX_ER_INVALID_SID:
            return AV_ER_INVALID_SID;
        default:
            return coreCode;
    }
}

int32_t avGetAVApiVer(void) {
    return kAvVersion;
}

const char* avGetAVApiVersionString(void) {
    return kAvVersionText;
}

void AV_Set_Log_Path(char* path, int32_t nMaxSize) {
    QOVA_LOG_SetPath(MODULE_AV, path, nMaxSize);
}

int32_t AV_Set_Log_Attr(LogAttr attr) {
    const int32_t result = QOVA_LOG_SetAttr(MODULE_AV, &attr);
    return result == QOVA_ER_INVALID_ARG ? AV_ER_INVALID_ARG : result;
}
