// The tunnel's server: its start and stop, and the life of each session. Public calls run on the
// application's threads; "tnl_pelx_listen" (AUTO) takes sessions, and each session has its message reader
// ("tnl_sessionhdlr" or "tnl_handle_data") and its socket reader.

#include "allocation.h"
#include "module/state.h"
#include "module/tunnel_log.h"
#include "pelx/core/connect.h"
#include "pelx/core/device.h"
#include "pelx/core/session.h"
#include "pelx/rdt.h"
#include "server/login.h"

namespace pelx::tunnel {
namespace {

constexpr int32_t kCreateTimeoutMs = 30000;
constexpr int32_t kMaxChannelId = 31;
constexpr int32_t kCoreLoginRunning = -11;
constexpr int32_t kCoreMalformedUid = -10;
constexpr int32_t kCoreUidRefused = -40;
constexpr auto kNoSessionPause = Millis(2000);
/// How long a rejected agent has to take the answer before its stream is aborted: one that talks on but
/// acknowledges nothing would hold the destroy for as long as it likes.
constexpr auto kRejectedDrain = Millis(15000);
constexpr uint8_t kDeviceSide = 1;
constexpr auto kWakeRound = Millis(100);

/// The listen thread runs while it is set.
std::atomic<int32_t> gFlagP2PTunnelServerRun{0};
/// From the first start, in both options, to the stop.
std::atomic<bool> gbFlagListenThreadCreated{false};

struct ServerState {
    /// Makes each start's and stop's work on the listen thread one step: a second caller waits its turn.
    Mutex control;
    /// Makes a manual listen's look for a session on the SID and its claim one step.
    Mutex claims;
    /// SIDs that a manual listen has claimed and not yet marked in use, under `claims`.
    bool claiming[kMaxSessions] = {};
    Thread listenThread;
    Event stopping;
    /// Set by the listen thread as it ends, and the notice of it.
    std::atomic<bool> listenEnded{false};
    Event listenEndedNotice;
    /// Session threads that have not yet ended, and the notice of each end.
    std::atomic<int32_t> sessionThreads{0};
    Event sessionEnded;
};

Immortal<ServerState> gServer;

bool isAuto() {
    return tunnel_connection_type.load() == TUNNEL_CONNECT_AUTO;
}

/// The create of a session's stream: a stop breaks it, and once it exists, a stop aborts the stream.
int32_t createStream(int32_t sid, uint8_t channel) {
    st_P2PTunnelHandler& handler = gP2PTunnelHandler[sid];
    const ServerStartCallbacks start = gTunnelAuthInfo.start.get();
    const tunnelServerAuthCB auth = start.TunnelServerAuthCB;
    handler.creatingChannel = channel;
    const int32_t id = auth != nullptr ? RDT_Server_Create(sid, channel, auth, start.TunnelServerStartCBInfo,
                                                           kCreateTimeoutMs)
                                       : RDT_Create(sid, kCreateTimeoutMs, channel);
    if (id >= 0) {
        handler.RDTID = id;
        handler.stream.open(id);
        handler.p2pTunnelSessionConnected = 1;
    }
    handler.creatingChannel = -1;
    if (auth != nullptr) {
        LOG_I("[%s] SID[%d] RDT Create with DTLS, RDTID=%d", __func__, sid, id);
    } else {
        LOG_I("[%s] SID[%d] RDT Create, RDTID=%d", __func__, sid, id);
    }
    return id;
}

/// Marks the session's records for a new tunnel session.
void claimSession(int32_t sid) {
    st_P2PTunnelHandler& handler = gP2PTunnelHandler[sid];
    st_P2PTunnelThreadInfo& record = gThreadRunStatus[sid];
    newSessionStatus(handler);
    handler.isUsed = 1;
    setThresholds(handler, kDefaultThreshold);
    record.SID = static_cast<uint16_t>(sid);
    record.isUsed = 1;
}

void unclaimSession(int32_t sid) {
    gP2PTunnelHandler[sid].isUsed = 0;
    gP2PTunnelHandler[sid].p2pTunnelSessionConnected = 0;
    gP2PTunnelHandler[sid].RDTID = -1;
    gThreadRunStatus[sid].isUsed = 0;
}

/// Ends every rejected session's destroy that waits for its agent; sessions that run go on.
void abortDestroys() {
    for (int32_t sid = 0; sid < gMaxConnectionAllowed; ++sid) {
        st_P2PTunnelHandler& handler = gP2PTunnelHandler[sid];
        if (handler.stream.ended()) handler.stream.askAbort();
    }
}

void endSessionThread() {
    gServer->sessionThreads.fetch_sub(1);
    gServer->sessionEnded.notify();
}

/// Breaks what every session waits for: its stream's create, or its stream.
void interruptSessions() {
    for (int32_t sid = 0; sid < gMaxConnectionAllowed; ++sid) {
        st_P2PTunnelHandler& handler = gP2PTunnelHandler[sid];
        handler.p2pTunnelServerAbort = 1;
        const int32_t channel = handler.creatingChannel;
        if (handler.p2pTunnelSessionConnected != 0) {
            handler.stream.end(true);
        } else if (channel >= 0) {
            RDT_Create_Exit(sid, static_cast<uint8_t>(channel));
        }
    }
}

/// After the message reader: the stream ends, then the socket reader, then every channel and its socket.
void endSession(int32_t sid, int32_t rdtId) {
    st_P2PTunnelHandler& handler = gP2PTunnelHandler[sid];
    st_P2PTunnelThreadInfo& record = gThreadRunStatus[sid];
    handler.isUsed = 0;
    wakeSocketReader(handler);
    // The stream ends before the socket reader is waited for: it may wait in a write for room that only
    // the peer's acknowledgements would make. A stop may have ended it already.
    handler.stream.end(true);
    record.threadID_TunnelHandlerReadSocket.join();
    TunnelHandler_Release(&handler);
    handler.LastTransmissionTime = 0;
    handler.p2pTunnelSessionConnected = 0;
    handler.RDTID = -1;
    ThreadInfo_Disable(&record);
    LOG_I("[%s] SID[%d] RDT[%d] return", __func__, sid, rdtId);
}

/// The data phase of a logged-in session, on the thread that calls it.
void serve(int32_t sid, int32_t rdtId) {
    const int32_t result = Tunnel_HandleData(sid, &gThreadRunStatus[sid]);
    LOG_I("SID[%d] message reader ends: %d", sid, result);
    endSession(sid, rdtId);
}

bool startSocketReader(int32_t sid) {
    st_P2PTunnelThreadInfo& record = gThreadRunStatus[sid];
    return record.threadID_TunnelHandlerReadSocket.start(_thread_TunnelHandlerReadSocket, &record);
}

void* _thread_TunnelHandlerData(void* argument) {
    qova_platform_set_thread_name("tnl_handle_data");
    const int32_t sid = static_cast<int32_t>(reinterpret_cast<intptr_t>(argument));
    serve(sid, gP2PTunnelHandler[sid].RDTID);
    endSessionThread();
    return nullptr;
}

void* _thread_SessionHandler(void* argument) {
    qova_platform_set_thread_name("tnl_sessionhdlr");
    const int32_t sid = static_cast<int32_t>(reinterpret_cast<intptr_t>(argument));
    const int32_t rdtId = createStream(sid, 0);
    if (rdtId < 0) {
        unclaimSession(sid);
        PELX_Session_Close(sid);
        endSessionThread();
        return nullptr;
    }
    PELX_Session_CheckCb(sid, Tunnel_SessionStatusCB);
    if (login(sid, rdtId) != 0) {
        gP2PTunnelHandler[sid].stream.end(false, Deadline::after(kRejectedDrain));
        unclaimSession(sid);
        PELX_Session_Close(sid);
        endSessionThread();
        return nullptr;
    }
    if (!startSocketReader(sid)) {
        LOG_E("SID[%d] no socket reader", sid);
        gP2PTunnelHandler[sid].isUsed = 0;
    }
    serve(sid, rdtId);
    PELX_Session_Close(sid);
    endSessionThread();
    return nullptr;
}

void* _thread_PELX_Listen(void*) {
    qova_platform_set_thread_name("tnl_pelx_listen");
    while (gFlagP2PTunnelServerRun != 0) {
        const int32_t sid = PELX_Listen(0);
        LOG_I("PELX_Listen SID[%d]", sid);
        if (sid < 0) {
            // No free session, or a listen that fails at once: either comes again if tried again at once.
            const uint32_t seen = gServer->stopping.notices();
            if (gFlagP2PTunnelServerRun != 0)
                gServer->stopping.waitForNotice(seen, Deadline::after(kNoSessionPause));
            continue;
        }
        if (!validSid(sid)) {
            PELX_Session_Close(sid);
            continue;
        }
        st_SInfoEx session{};
        session.size = sizeof(session);
        if (PELX_Session_Check_Ex(sid, &session) >= 0) {
            LOG_I("SID[%d] client %s:%u mode %u", sid, session.RemoteIP, session.RemotePort, session.Mode);
        }
        st_P2PTunnelThreadInfo& record = gThreadRunStatus[sid];
        record.threadID_AgentTunnelHandler.join();  // the SID's last session has closed it already
        claimSession(sid);
        gServer->sessionThreads.fetch_add(1);
        if (!record.threadID_AgentTunnelHandler.start(_thread_SessionHandler,
                                                      reinterpret_cast<void*>(intptr_t{sid}))) {
            LOG_E("SID[%d] no session thread", sid);
            endSessionThread();
            unclaimSession(sid);
            PELX_Session_Close(sid);
        }
    }
    LOG_I("[%s] exit!", __func__);
    gServer->listenEnded = true;
    gServer->listenEndedNotice.notify();
    return nullptr;
}

int32_t P2PTunnelServer_Start_Internal(const char* UID, tunnelServerAuthCB auth, tunnelSessionInfoExCB infoEx,
                                       const void* arg) {
    if (gbFlagTunnelInitialized == 0 || !gIsServerRole) return TUNNEL_ER_NOT_INITIALIZED;
    {
        const Lock lock(gServer->control);
        // A de-initialisation marks itself before its stop takes this lock: a listen thread that started
        // after that stop would outlive the tables it uses.
        if (gbFlagTunnelDeinitializing != 0 || gbFlagTunnelInitialized == 0) return TUNNEL_ER_NOT_INITIALIZED;
        gTunnelAuthInfo.start.set({auth, infoEx, arg});
        if (!gbFlagListenThreadCreated) {
            gFlagP2PTunnelServerRun = 1;
            gServer->listenEnded = false;
            if (isAuto() && !gServer->listenThread.start(_thread_PELX_Listen, nullptr)) {
                gFlagP2PTunnelServerRun = 0;
                return TUNNEL_ER_TASK_CREATE_FAIL;
            }
            gbFlagListenThreadCreated = true;
        }
    }
    if (!isAuto()) return TUNNEL_ER_NoERROR;
    const int32_t result = PELX_Device_Login(UID, nullptr, nullptr);
    LOG_I("PELX_Device_Login %d", result);
    if (result == kCoreUidRefused) return TUNNEL_ER_UID_REFUSED;
    if (result == kCoreMalformedUid) return TUNNEL_ER_INVALID_UID;
    if (result >= 0 || result == kCoreLoginRunning) return TUNNEL_ER_NoERROR;
    return result;
}

/// Ends a create or a login in progress on the session, or the stream it made.
int32_t abortListen(int32_t sid, int32_t chid) {
    st_P2PTunnelHandler& handler = gP2PTunnelHandler[sid];
    handler.p2pTunnelServerAbort = 1;
    const int32_t result =
        handler.p2pTunnelSessionConnected != 0
            ? handler.stream.end(true)
            : breakCreate(sid, static_cast<uint8_t>(chid), [&] { return handler.creatingChannel == chid; });
    if (result == RDT_ER_INVALID_RDT_ID || result >= 0) return TUNNEL_ER_NoERROR;
    LOG_E("abort SID[%d] CH[%d] %d", sid, chid, result);
    return result;
}

}  // namespace
}  // namespace pelx::tunnel

using namespace pelx::tunnel;

int32_t P2PTunnelServerInitialize(uint32_t nMaxAgentConnection) {
    return P2PTunnelServerInitialize2(nMaxAgentConnection, 0);
}

int32_t P2PTunnelServerInitialize2(uint32_t nMaxAgentConnection, uint8_t bEnableLanDirect) {
    const pelx::Lock lock(startLock());
    if (!canStart()) return TUNNEL_ER_ALREADY_INITIALIZED;
    if (nMaxAgentConnection == 0 || nMaxAgentConnection > kMaxSessions) return TUNNEL_ER_INVALID_ARG;
    gMaxConnectionAllowed = static_cast<int32_t>(nMaxAgentConnection);
    return P2PTunnelInitialize(bEnableLanDirect, true);
}

int32_t P2PTunnelServerDeInitialize() {
    // The agent's threads are the agent's stop's to end.
    if (!beginStop(true)) return TUNNEL_ER_NOT_INITIALIZED;
    P2PTunnelServer_Stop();
    // Listens in progress first, so that none starts a session behind the stop; then the sessions, each
    // woken from whatever it waits for until all have ended.
    waitForCalls(interruptSessions);
    for (int32_t sid = 0; sid < gMaxConnectionAllowed; ++sid) {
        gP2PTunnelHandler[sid].isUsed = 0;
        ThreadInfo_Disable(&gThreadRunStatus[sid]);
        wakeSocketReader(gP2PTunnelHandler[sid]);
    }
    while (!gServer->sessionEnded.waitUntil(pelx::Deadline::after(kWakeRound),
                                            [] { return gServer->sessionThreads.load() == 0; })) {
        interruptSessions();
    }
    for (int32_t sid = 0; sid < gMaxConnectionAllowed; ++sid) {
        gThreadRunStatus[sid].threadID_AgentTunnelHandler.join();
        gThreadRunStatus[sid].threadID_TunnelHandlerReadSocket.join();
    }
    P2PTunnelDeInitialize();
    return TUNNEL_ER_NoERROR;
}

int32_t P2PTunnelServer_Start(const char* UID) {
    return P2PTunnelServer_Start_Internal(UID, nullptr, nullptr, nullptr);
}

int32_t P2PTunnelServer_Start_Ex(const char* UID, tunnelServerAuthCB authCB, tunnelSessionInfoExCB infoCB,
                                 const void* arg) {
    if (authCB == nullptr) return TUNNEL_ER_INVALID_ARG;
    return P2PTunnelServer_Start_Internal(UID, authCB, infoCB, arg);
}

int32_t P2PTunnelServer_Start_By_Orvila(void*, tunnelSessionInfoExCB, const void*) {
    return TUNNEL_ER_NOT_SUPPORT;
}

void P2PTunnelServer_Stop() {
    const pelx::Lock lock(gServer->control);
    gFlagP2PTunnelServerRun = 0;
    gServer->stopping.notify();
    // A rejected session's destroy ends too, since the listen thread may wait for it; a de-initialisation,
    // which calls this, ends them itself.
    const auto endRejected = [] {
        const TunnelCall call;
        if (call) abortDestroys();
    };
    endRejected();
    // The core's exit ends only the listens that wait already: a thread that saw the run flag just before
    // it was cleared begins its listen after the exit, and needs the next one.
    if (isAuto() && gbFlagListenThreadCreated) {
        do {
            PELX_Listen_Exit();
            endRejected();
        } while (!gServer->listenEndedNotice.waitUntil(pelx::Deadline::after(kWakeRound),
                                                       [] { return gServer->listenEnded.load(); }));
    }
    gServer->listenThread.join();
    gbFlagListenThreadCreated = false;
}

int32_t P2PTunnelServer_Listen(int32_t SID, int32_t CHID) {
    const TunnelCall call;
    if (!call) return TUNNEL_ER_NOT_INITIALIZED;
    if (!validSid(SID)) return TUNNEL_ER_INVALID_ARG;
    st_P2PTunnelHandler& handler = gP2PTunnelHandler[SID];
    st_P2PTunnelThreadInfo& record = gThreadRunStatus[SID];
    st_SInfoEx session{};
    session.size = sizeof(session);
    const int32_t check = PELX_Session_Check_Ex(SID, &session);
    if (check != 0) return Translate_PELX_Error_Code(check);
    LOG_I("SID[%d] client %s:%u mode %u", SID, session.RemoteIP, session.RemotePort, session.Mode);
    if (isAuto() || session.CorD != kDeviceSide || !gbFlagListenThreadCreated) return TUNNEL_ER_NOT_SUPPORT;
    if (CHID < 0 || CHID > kMaxChannelId) return TUNNEL_ER_INVALID_ARG;
    {
        // One tunnel session a SID, and one listen that claims it: a refused listen touches nothing of the
        // session that runs. The last one must have ended before its threads are waited for.
        const pelx::Lock lock(gServer->claims);
        if (handler.isUsed != 0 || record.isUsed != 0 || gServer->claiming[SID]) {
            return TUNNEL_ER_RDT_CHANNEL_IN_USE;
        }
        gServer->claiming[SID] = true;
        handler.p2pTunnelSessionConnected = 0;
        handler.p2pTunnelServerAbort = 0;
    }
    // A disconnected session's reader may still run: marked in use again before it ends, it would read on
    // and never end.
    record.threadID_AgentTunnelHandler.join();
    claimSession(SID);
    {
        const pelx::Lock lock(gServer->claims);
        gServer->claiming[SID] = false;
    }
    // The create is announced before the look for an abort, and the abort is noted before its look for a
    // create: either this listen sees the abort, or the abort sees the create and breaks it.
    handler.creatingChannel = CHID;
    if (handler.p2pTunnelServerAbort != 0) {
        handler.creatingChannel = -1;
        unclaimSession(SID);
        return TUNNEL_ER_LOCAL_EXIT;
    }
    const int32_t rdtId = createStream(SID, static_cast<uint8_t>(CHID));
    if (rdtId < 0) {
        unclaimSession(SID);
        return Translate_RDT_Error_Code(rdtId);
    }
    // An abort that came as the create ended found no create to break, nor yet a stream.
    if (handler.p2pTunnelServerAbort != 0) {
        handler.stream.end(true);
        unclaimSession(SID);
        return TUNNEL_ER_LOCAL_EXIT;
    }
    PELX_Session_CheckCb(SID, Tunnel_SessionStatusCB);
    const int32_t result = login(SID, rdtId);
    if (result != 0) {
        handler.stream.end(false, pelx::Deadline::after(kRejectedDrain));
        handler.p2pTunnelSessionConnected = 0;
        unclaimSession(SID);
        return result;
    }
    gServer->sessionThreads.fetch_add(1);
    if (!startSocketReader(SID) || !record.threadID_AgentTunnelHandler.start(
                                       _thread_TunnelHandlerData, reinterpret_cast<void*>(intptr_t{SID}))) {
        endSessionThread();
        handler.isUsed = 0;
        wakeSocketReader(handler);
        handler.stream.end(true);
        record.threadID_TunnelHandlerReadSocket.join();
        unclaimSession(SID);
        return TUNNEL_ER_TASK_CREATE_FAIL;
    }
    return TUNNEL_ER_NoERROR;
}

int32_t P2PTunnelServer_Listen_Abort(int32_t SID, int32_t CHID) {
    const TunnelCall call;
    if (!call) return TUNNEL_ER_NOT_INITIALIZED;
    if (!validSid(SID) || CHID < 0 || CHID > kMaxChannelId) {
        LOG_E("[%s] Invalid argument", __func__);
        return TUNNEL_ER_INVALID_ARG;
    }
    st_SInfoEx session{};
    session.size = sizeof(session);
    const int32_t check = PELX_Session_Check_Ex(SID, &session);
    if (check != 0) return Translate_PELX_Error_Code(check);
    return abortListen(SID, CHID);
}

int32_t P2PTunnelServer_Disconnect(int32_t SID) {
    const TunnelCall call;
    if (!call) return TUNNEL_ER_NOT_INITIALIZED;
    if (gFlagP2PTunnelServerRun == 0) return TUNNEL_ER_SERVER_NOT_STARTED;
    st_P2PTunnelHandler* handler = handlerOf(SID);
    if (handler == nullptr) return TUNNEL_ER_INVALID_ARG;
    if (handler->isUsed == 0) return TUNNEL_ER_INVALID_SID;
    handler->isUsed = 0;
    ThreadInfo_Disable(&gThreadRunStatus[SID]);
    wakeSocketReader(*handler);
    return PELX_Check_Session_Status(SID) < 0 ? TUNNEL_ER_INVALID_SID : TUNNEL_ER_NoERROR;
}

int32_t P2PTunnelServer_Register_Port_Verify(tunnelPortVerifyCB callback, const void* arg) {
    if (gbFlagTunnelInitialized == 0) return TUNNEL_ER_NOT_INITIALIZED;
    if (callback == nullptr) LOG_I("[%s] disable port verify callback", __func__);
    gTunnelAuthInfo.portVerify.set({callback, arg});
    return TUNNEL_ER_NoERROR;
}

int32_t P2PTunnelServer_Register_Service_Verify(tunnelServiceVerifyCB callback, const void* arg) {
    if (gbFlagTunnelInitialized == 0) return TUNNEL_ER_NOT_INITIALIZED;
    if (callback == nullptr) LOG_I("[%s] disable service verify callback", __func__);
    gTunnelAuthInfo.serviceVerify.set({callback, arg});
    return TUNNEL_ER_NoERROR;
}

void P2PTunnelServer_GetStatus(tunnelStatusCB callback, void* arg) {
    setStatusCallback(callback, arg);
}
