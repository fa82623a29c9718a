// The tunnel's start and stop shared by both roles, the agent's own start and stop, and the settings.
// Runs on the application's threads; the ageing thread "tnl_delaychnl" runs on the agent.
#include <sys/eventfd.h>
#include <unistd.h>

#include "allocation.h"
#include "module/state.h"
#include "module/tunnel_log.h"
#include "pelx/core/session.h"
#include "pelx/core/setup.h"
#include "pelx/rdt.h"
#include "pelx/tunnel_agent.h"
#include "qova_platform.h"

namespace pelx::tunnel {

std::atomic<int32_t> tunnel_connection_type{TUNNEL_CONNECT_AUTO};
std::atomic<int32_t> gMaxConnectionAllowed{1};
std::atomic<uint8_t> gbFlagTunnelInitialized{0};
std::atomic<uint32_t> gbFlagTunnelDeinitializing{0};
std::atomic<int32_t> gFlagP2PTunnelRun{0};
std::atomic<int32_t> gFlagP2PTunnelAgentRun{0};
uint8_t gbFlagTunnelIsLanDirect = 0;
st_P2PTunnelHandler* gP2PTunnelHandler = nullptr;
std::atomic<uint32_t> gLocalTcpRecvBufSize{0};
st_P2PTunnelAuthInfo gTunnelAuthInfo;
std::atomic<bool> gIsServerRole{false};

namespace {

constexpr int32_t kCoreAlreadyInitialized = -3;
constexpr uint8_t kAgeLimit = 30;
constexpr auto kAgeingStep = Millis(1000);
constexpr const char* kVersionText = "4.3.7.0-0-g3a1ca44-R0_openssl";

Immortal<Mutex> gLOCK;
Immortal<Mutex> gStartLock;
Immortal<Mutex> gPauseLock;
Immortal<Event> gVerifyAnswered;
/// Public calls inside, and the notice of each one's end.
std::atomic<int32_t> gCallsInside{0};
Immortal<Event> gCallEnded;
constexpr auto kWakeRound = Millis(100);
/// Wakes the agent's ageing thread at its stop.
Immortal<Event> gAgentStopping;
st_P2PTunnelThreadInfo gThreadRecords[kMaxSessions];
Thread gThreadID_Sender;
Thread gThreadID_Delay;
Thread gThreadID_LanDirect;

bool isAuto() {
    return tunnel_connection_type.load() == TUNNEL_CONNECT_AUTO;
}

/// Records the start could not finish are undone here; every lockBuffer is made or none is.
bool createTable(int32_t count) {
    gP2PTunnelHandler = pelx::createTable<st_P2PTunnelHandler>(static_cast<size_t>(count));
    if (gP2PTunnelHandler == nullptr) return false;
    for (int32_t sid = 0; sid < count; ++sid) {
        gP2PTunnelHandler[sid].wakeFd = -1;
        gP2PTunnelHandler[sid].creatingChannel = -1;
    }
    for (int32_t sid = 0; sid < count; ++sid) {
        st_P2PTunnelHandler& handler = gP2PTunnelHandler[sid];
        handler.RDTID = -1;
        handler.wakeFd = eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
        if (handler.wakeFd < 0) return false;
        for (st_P2PTunnelInfo& info : handler.info) {
            info.buffer = {};
            info.lockBuffer = create<Mutex>();
            ResetTunnelInfo(&info);
            if (info.lockBuffer == nullptr) return false;
        }
    }
    return true;
}

void destroyTable(int32_t count) {
    if (gP2PTunnelHandler == nullptr) return;
    for (int32_t sid = 0; sid < count; ++sid) {
        for (st_P2PTunnelInfo& info : gP2PTunnelHandler[sid].info) {
            if (info.lockBuffer == nullptr) continue;
            ReleaseTunnelInfo(&info);
            SocketBuffer_Deinitialize(&info.buffer);
            destroy(info.lockBuffer);
            info.lockBuffer = nullptr;
        }
        if (gP2PTunnelHandler[sid].wakeFd >= 0) close(gP2PTunnelHandler[sid].wakeFd);
    }
    pelx::destroyTable(gP2PTunnelHandler, static_cast<size_t>(count));
    gP2PTunnelHandler = nullptr;
}

void stopCoreAndStream(bool stopStream) {
    if (stopStream) RDT_DeInitialize();
    if (isAuto()) PELX_DeInitialize();
}

void* _thread_DelayChannelUse(void*) {
    qova_platform_set_thread_name("tnl_delaychnl");
    while (gFlagP2PTunnelAgentRun != 0) {
        {
            const Lock lock(channelLock());
            for (int32_t sid = 0; sid < gMaxConnectionAllowed; ++sid) {
                st_P2PTunnelHandler& handler = gP2PTunnelHandler[sid];
                if (handler.isUsed == 0) continue;
                for (st_P2PTunnelInfo& info : handler.info) {
                    if (info.isUsed > kChannelInUse) info.isUsed = info.isUsed + 1;
                    if (info.isUsed > kAgeLimit) info.isUsed = kChannelFree;
                }
            }
        }
        const uint32_t seen = gAgentStopping->notices();
        if (gFlagP2PTunnelAgentRun == 0) break;
        gAgentStopping->waitForNotice(seen, Deadline::after(kAgeingStep));
    }
    LOG_I("[%s] exit", __func__);
    return nullptr;
}

/// Ends the agent's own threads, those that started.
void stopAgentThreads() {
    gFlagP2PTunnelAgentRun = 0;
    gAgentStopping->notify();
    gThreadID_Delay.join();
    stopLanDirect(gThreadID_LanDirect);
}

/// Starts the agent's own threads: all of them, or none is left running.
bool startAgentThreads() {
    gFlagP2PTunnelAgentRun = 1;
    if (gThreadID_Delay.start(_thread_DelayChannelUse, nullptr) && startLanDirect(gThreadID_LanDirect))
        return true;
    stopAgentThreads();
    return false;
}

}  // namespace

st_P2PTunnelThreadInfo* gThreadRunStatus = gThreadRecords;

TunnelCall::TunnelCall() {
    // Counted before the flags are read, and a stop sets its flag before it counts: one sees the other.
    gCallsInside.fetch_add(1);
    admitted_ = gbFlagTunnelInitialized != 0 && gbFlagTunnelDeinitializing == 0;
}

TunnelCall::~TunnelCall() {
    gCallsInside.fetch_sub(1);
    gCallEnded->notify();
}

void waitForCalls(void (*wake)()) {
    for (;;) {
        wake();
        if (gCallEnded->waitUntil(Deadline::after(kWakeRound), [] { return gCallsInside.load() == 0; }))
            return;
    }
}

void setThresholds(st_P2PTunnelHandler& handler, uint32_t pauseBytes) {
    // In 64 bits: four fifths of a size near the limit would pass 32 bits before the division.
    handler.thresholds.store({pauseBytes, static_cast<uint32_t>(uint64_t{pauseBytes} * 4 / 5)});
}

Mutex& channelLock() {
    return *gLOCK;
}

Mutex& pauseLock() {
    return *gPauseLock;
}

Mutex& startLock() {
    return *gStartLock;
}

bool canStart() {
    return gbFlagTunnelInitialized == 0 && gbFlagTunnelDeinitializing == 0;
}

bool beginStop(bool serverRole) {
    // One step with the starts: the stop of a role that does not run touches nothing, not even the mark
    // that would refuse, meanwhile, the stop of the role that does.
    const Lock lock(startLock());
    if (gbFlagTunnelInitialized == 0 || gIsServerRole != serverRole || gbFlagTunnelDeinitializing != 0) {
        return false;
    }
    gbFlagTunnelDeinitializing = 1;
    return true;
}

Event& verifyAnswered() {
    return *gVerifyAnswered;
}

int32_t P2PTunnelInitialize(uint8_t bEnableLanDirect, bool serverRole, bool (*startRoleThreads)()) {
    LOG_I("tunnel version %s", kVersionText);
    const int32_t count = gMaxConnectionAllowed;
    if (isAuto()) PELX_Set_Max_Session_Number(count);
    const int32_t core = PELX_Initialize2(0);
    if (core < 0 && !(core == kCoreAlreadyInitialized && !isAuto())) {
        LOG_E("PELX_Initialize2 %d", core);
        return TUNNEL_ER_INITIALIZE_FAIL;
    }
    const int32_t rdt = RDT_Initialize();
    if (rdt < 0) {
        LOG_E("RDT_Initialize %d", rdt);
        stopCoreAndStream(false);
        return TUNNEL_ER_INITIALIZE_FAIL;
    }
    if (PELX_Condition_Initialize(&gMessageIncomingFlag) != 0) {
        LOG_E("no wake-up condition");
        stopCoreAndStream(true);
        return TUNNEL_ER_INITIALIZE_FAIL;
    }
    if (!createTable(count)) {
        PELX_Condition_Deinitialize(&gMessageIncomingFlag);
        destroyTable(count);
        stopCoreAndStream(true);
        return TUNNEL_ER_MEM_INSUFF;
    }
    for (st_P2PTunnelThreadInfo& record : gThreadRecords) record.isUsed = 0;
    gTunnelAuthInfo.start.set({});
    gTunnelAuthInfo.portVerify.set({});
    gTunnelAuthInfo.serviceVerify.set({});
    gbFlagTunnelIsLanDirect = bEnableLanDirect;
    gFlagP2PTunnelRun = 1;
    // Initialised only once every thread runs: a thread that cannot start undoes the whole start, so that
    // the application may simply try again, and no stop is owed for a start that answered a failure.
    const bool running = gThreadID_Sender.start(_thread_Sender, nullptr) &&
                         (startRoleThreads == nullptr || startRoleThreads());
    if (!running) {
        LOG_E("a tunnel thread could not start");
        P2PTunnelDeInitialize();
        return TUNNEL_ER_TASK_CREATE_FAIL;
    }
    // The role comes with the initialisation that succeeded, never before: a device's requests are obeyed
    // only by a server.
    gIsServerRole = serverRole;
    gbFlagTunnelInitialized = 1;
    return TUNNEL_ER_NoERROR;
}

void P2PTunnelDeInitialize() {
    gFlagP2PTunnelRun = 0;
    Tunnel_NotifySenderThread();
    gThreadID_Sender.join();
    PELX_Condition_Deinitialize(&gMessageIncomingFlag);
    waitForStatusThreads();
    destroyTable(gMaxConnectionAllowed);
    stopCoreAndStream(true);
    // The role, the start and the stop end in one step with the starts and the stops' beginnings, which
    // read all three.
    const Lock lock(startLock());
    gIsServerRole = false;
    gbFlagTunnelInitialized = 0;
    gbFlagTunnelDeinitializing = 0;
}

}  // namespace pelx::tunnel

using namespace pelx::tunnel;

int32_t P2PTunnelSetConnectionOption(P2PTunnelConnectionType type) {
    if (type > TUNNEL_CONNECT_MANUAL) return TUNNEL_ER_INVALID_ARG;
    tunnel_connection_type = static_cast<int32_t>(type);
    return TUNNEL_ER_NoERROR;
}

int32_t P2PTunnelAgentInitialize(uint32_t nMaxConnection) {
    return P2PTunnelAgentInitialize2(nMaxConnection, 0);
}

int32_t P2PTunnelAgentInitialize2(uint32_t nMaxConnection, uint8_t bEnableLanDirect) {
    const pelx::Lock lock(startLock());
    if (!canStart()) return TUNNEL_ER_ALREADY_INITIALIZED;
    if (nMaxConnection == 0 || nMaxConnection > kMaxSessions) return TUNNEL_ER_INVALID_ARG;
    if (!prepareMappings()) return TUNNEL_ER_MEM_INSUFF;
    gMaxConnectionAllowed = static_cast<int32_t>(nMaxConnection);
    _ConnectingInfo_Init();
    return P2PTunnelInitialize(bEnableLanDirect, false, startAgentThreads);
}

int32_t P2PTunnelAgentDeInitialize() {
    // The server's own stop ends its threads, which this one does not know.
    if (!beginStop(false)) return TUNNEL_ER_NOT_INITIALIZED;
    setStatusCallback(nullptr, nullptr);
    gFlagP2PTunnelAgentRun = 0;
    gAgentStopping->notify();
    // Connects and mappings in progress first, so that none opens a session or a mapping behind the stop;
    // a disconnect that waits in its destroy for a peer that reads nothing aborts.
    waitForCalls([] {
        stopAllConnects();
        verifyAnswered().notify();
        for (int32_t sid = 0; sid < gMaxConnectionAllowed; ++sid) gP2PTunnelHandler[sid].stream.askAbort();
    });
    // The streams end before the accept threads are waited for, as one of them may wait in a write for
    // room that only the peer's acknowledgements would make.
    for (int32_t sid = 0; sid < gMaxConnectionAllowed; ++sid) gP2PTunnelHandler[sid].stream.end(true);
    stopAllMappings();
    for (int32_t sid = 0; sid < gMaxConnectionAllowed; ++sid) _P2PTunnelAgent_Disconnect_Internal(sid, true);
    stopAgentThreads();
    P2PTunnelDeInitialize();
    return TUNNEL_ER_NoERROR;
}

int32_t P2PTunnel_SetBufSize(int32_t SID, int32_t nSize) {
    const TunnelCall call;
    if (!call) return TUNNEL_ER_NOT_INITIALIZED;
    st_P2PTunnelHandler* handler = handlerOf(SID);
    if (handler == nullptr || nSize <= 0) return TUNNEL_ER_INVALID_ARG;
    if (handler->isUsed == 0) return TUNNEL_ER_INVALID_SID;
    setThresholds(*handler, static_cast<uint32_t>(nSize));
    return TUNNEL_ER_NoERROR;
}

int32_t P2PTunnel_LastIOTime(int32_t SID) {
    const TunnelCall call;
    if (!call) return TUNNEL_ER_NOT_INITIALIZED;
    st_P2PTunnelHandler* handler = handlerOf(SID);
    if (handler == nullptr) return TUNNEL_ER_INVALID_ARG;
    if (handler->isUsed == 0) return TUNNEL_ER_INVALID_SID;
    return static_cast<int32_t>(handler->LastTransmissionTime.load());
}

void P2PTunnel_SetTcpRecvBufSize(uint32_t nSize) {
    gLocalTcpRecvBufSize = nSize;
}

int32_t P2PTunnel_Version() {
    return kTunnelVersion;
}

const char* P2PTunnel_Version_String() {
    return kVersionText;
}

void P2PTunnelAgent_Set_Log_Path(const char* path, int32_t nMaxSize) {
    QOVA_LOG_SetPath(MODULE_P2PTUNNEL, path, nMaxSize);
}

int32_t P2PTunnel_Set_Log_Attr(LogAttr attr) {
    const int32_t result = QOVA_LOG_SetAttr(MODULE_P2PTUNNEL, &attr);
    return result == QOVA_ER_INVALID_ARG ? TUNNEL_ER_INVALID_ARG : result;
}
