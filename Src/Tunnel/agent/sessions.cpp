// The agent's tunnel sessions: the connects in their three variants, their stops, and the disconnect.
// Public calls run on the application's threads; each open session runs "tnl_agt_tnlhdlr", which reads
// its messages, and "tnl_read_socket".
#include <arpa/inet.h>

#include <cstring>

#include "allocation.h"
#include "module/state.h"
#include "module/tunnel_log.h"
#include "pelx/core/connect.h"
#include "pelx/core/session.h"
#include "pelx/core/setup.h"
#include "pelx/rdt.h"
#include "pelx/tunnel_agent.h"

namespace pelx::tunnel {
namespace {

constexpr int32_t kCreateTimeoutMs = 30000;
constexpr int32_t kAnswerTimeoutMs = 30000;
constexpr int32_t kMaxChannelId = 31;
constexpr uint8_t kNoPath = 255;
constexpr uint8_t kModeLan = 2;
constexpr uint8_t kClientSide = 0;
constexpr size_t kUidLength = 20;

struct CoreCode {
    int32_t from;
    int32_t to;
};
constexpr CoreCode kConnectCodes[] = {
    {-10, TUNNEL_ER_INVALID_UID}, {-40, TUNNEL_ER_UID_REFUSED}, {-6, TUNNEL_ER_MEM_INSUFF},
    {-7, TUNNEL_ER_MEM_INSUFF},   {-8, TUNNEL_ER_MEM_INSUFF},   {-18, TUNNEL_ER_EXCEED_MAX_SESSION},
};
constexpr int32_t kCoreDeviceOffline = -90;

int32_t connectCode(int32_t code) {
    for (const CoreCode& pair : kConnectCodes) {
        if (pair.from == code) return pair.to;
    }
    return code;
}

enum class Variant { OwnSession, AppSession, Attach };

/// A connect in progress, found by its UID; its absence part-way means the application stopped it.
struct Connecting {
    bool isUsed;
    char UID[kUidLength];
    int32_t SID;
    int32_t RDTID;
    int32_t in_connecting_sid;
};

Immortal<Mutex> gConnectingInfoLOCK;
Connecting gConnectingInfo[kMaxSessions];

bool sameUid(const Connecting& record, const char* uid) {
    return record.isUsed && strncmp(record.UID, uid, kUidLength) == 0;
}

Connecting* findConnect(const char* uid) {
    for (Connecting& record : gConnectingInfo) {
        if (sameUid(record, uid)) return &record;
    }
    return nullptr;
}

int32_t addConnect(const char* uid) {
    const Lock lock(*gConnectingInfoLOCK);
    if (findConnect(uid) != nullptr) return -1;
    for (int32_t i = 0; i < gMaxConnectionAllowed; ++i) {
        Connecting& record = gConnectingInfo[i];
        if (record.isUsed) continue;
        record = {true, {}, -1, -1, -1};
        fillField(record.UID, std::string_view(uid, strnlen(uid, kUidLength)));
        return i;
    }
    return -1;
}

bool removeConnect(const char* uid) {
    const Lock lock(*gConnectingInfoLOCK);
    Connecting* record = findConnect(uid);
    if (record == nullptr) return false;
    *record = {false, {}, -1, -1, -1};
    return true;
}

bool connectGone(const char* uid) {
    const Lock lock(*gConnectingInfoLOCK);
    return findConnect(uid) == nullptr;
}

template <class Change>
void updateConnect(const char* uid, Change change) {
    const Lock lock(*gConnectingInfoLOCK);
    if (Connecting* record = findConnect(uid)) change(*record);
}

struct ConnectRequest {
    Variant variant;
    char uid[kUidLength + 1];
    int32_t sid;
    int32_t chid;
    Bytes authData;
    int32_t* deviceResult;
    tunnelAgentAuthCB authCB;
    const void* authArg;
};

int32_t createStream(const ConnectRequest& request, int32_t sid) {
    const uint8_t channel = request.variant == Variant::Attach ? static_cast<uint8_t>(request.chid) : 0;
    if (request.authCB != nullptr) {
        return RDT_Client_Create(sid, channel, request.authCB, request.authArg, kCreateTimeoutMs);
    }
    return RDT_Create(sid, kCreateTimeoutMs, channel);
}

/// The login exchange: 0 after LOGIN_PASS, with the server's verification flags in the handler.
int32_t logIn(const ConnectRequest& request, int32_t rdtId, st_P2PTunnelHandler& handler) {
    sP2PTunnelAuthData auth{};
    auth.nVersion = kTunnelVersion;
    auth.nAuthDataLen = static_cast<int32_t>(request.authData.size());
    copyBytes(mutableBytesAt(auth.szAuthData, sizeof(auth.szAuthData)), request.authData);
    writeMessage(rdtId, TUNNEL_CMD_LOGIN_AUTH, 0, bytesAt(&auth, kAuthHeadBytes + request.authData.size()));
    RDT_Flush(rdtId);
    uint8_t answer[sizeof(P2PTunnel_Header) + sizeof(st_LoginRespInfo3)] = {};
    size_t have = 0;
    const Deadline deadline = Deadline::afterMs(kAnswerTimeoutMs);
    while (have < sizeof(answer)) {
        if (deadline.passed()) return TUNNEL_ER_TIMEOUT;
        const int32_t got = RDT_Read(rdtId, reinterpret_cast<char*>(answer + have),
                                     static_cast<int32_t>(sizeof(answer) - have), kAnswerTimeoutMs);
        if (got < 0) return Translate_RDT_Error_Code(got);
        have += static_cast<size_t>(got);
    }
    const P2PTunnel_Header header = parseHeader(Bytes(answer));
    st_LoginRespInfo3 body{};
    std::memcpy(&body, answer + sizeof(header), sizeof(body));
    if (request.deviceResult != nullptr) *request.deviceResult = body.result;
    if (header.dataType != TUNNEL_CMD_LOGIN_PASS) {
        LOG_E("login refused: type %u result %d", header.dataType, body.result);
        return TUNNEL_ER_LOGIN_REJECTED;
    }
    handler.enablePortVerify = body.enablePortVerify != 0;
    handler.serviceIdVerifyState =
        header.dataLength < sizeof(body) ? -1 : (body.enableServiceVerify != 0 ? 1 : 0);
    return TUNNEL_ER_NoERROR;
}

void* agentTunnelHandler(void* argument) {
    qova_platform_set_thread_name("tnl_agt_tnlhdlr");
    auto* record = static_cast<st_P2PTunnelThreadInfo*>(argument);
    st_P2PTunnelHandler& handler = gP2PTunnelHandler[record->SID];
    const int32_t result = Tunnel_HandleData(record->SID, handler.RDTID, record);
    LOG_I("SID[%u] message reader ends: %d", record->SID, result);
    handler.isUsed = 0;
    wakeSocketReader(handler);
    record->threadID_TunnelHandlerReadSocket.join();
    TunnelHandler_Release(&handler);
    ThreadInfo_Disable(record);
    return nullptr;
}

/// Ends the session's threads and forgets it; the caller ends the stream and the session.
void clearSession(int32_t sid) {
    st_P2PTunnelHandler& handler = gP2PTunnelHandler[sid];
    st_P2PTunnelThreadInfo& record = gThreadRunStatus[sid];
    handler.isUsed = 0;
    ThreadInfo_Disable(&record);
    wakeSocketReader(handler);
    record.threadID_AgentTunnelHandler.join();
    record.threadID_TunnelHandlerReadSocket.join();
    TunnelHandler_Release(&handler);
    ResetTunnelHandler(&handler);
}

/// The steps after the session exists. The SID or a code; on a code nothing of the tunnel is left.
int32_t openTunnel(const ConnectRequest& request, int32_t sid, const st_SInfoEx& session) {
    const bool watched = request.variant != Variant::OwnSession;
    if (watched && connectGone(request.uid)) return TUNNEL_ER_CONNECT_STOPPED;
    const int32_t rdtId = createStream(request, sid);
    if (rdtId < 0) return Translate_RDT_Error_Code(rdtId);
    updateConnect(request.uid, [&](Connecting& record) { record.RDTID = rdtId; });
    st_P2PTunnelHandler& handler = gP2PTunnelHandler[sid];
    st_P2PTunnelThreadInfo& record = gThreadRunStatus[sid];
    int32_t result =
        watched && connectGone(request.uid) ? TUNNEL_ER_CONNECT_STOPPED : logIn(request, rdtId, handler);
    if (result == TUNNEL_ER_NoERROR) {
        // The last session's threads have ended: they end before their handler is given up.
        record.threadID_AgentTunnelHandler.join();
        record.threadID_TunnelHandlerReadSocket.join();
        PELX_Session_CheckCb(sid, Tunnel_SessionStatusCB);
        handler.RDTID = rdtId;
        handler.isRemoteTimeoutClosed = 0;
        handler.remoteEnableProxy = gbFlagTunnelIsLanDirect != 0;
        handler.isUsed = 1;
        P2PTunnel_SetBufSize(sid, kDefaultThreshold);
        record.SID = static_cast<uint16_t>(sid);
        record.isUsed = 1;
        if (gbFlagTunnelIsLanDirect != 0 && session.Mode == kModeLan) {
            in_addr address{};
            handler.isProxy = inet_pton(AF_INET, session.RemoteIP, &address) == 1 ? 1 : 0;
            handler.remoteIP = address.s_addr;
        }
        if (watched && connectGone(request.uid)) {
            result = TUNNEL_ER_CONNECT_STOPPED;
        } else if (!record.threadID_TunnelHandlerReadSocket.start(socketReaderThread, &record) ||
                   !record.threadID_AgentTunnelHandler.start(agentTunnelHandler, &record)) {
            result = TUNNEL_ER_TASK_CREATE_FAIL;
        }
        if (result != TUNNEL_ER_NoERROR) {
            PELX_Session_CheckCb(sid, nullptr);
            clearSession(sid);
        }
    }
    if (result != TUNNEL_ER_NoERROR) {
        RDT_Destroy(rdtId);
        return result;
    }
    return sid;
}

int32_t connectTunnel(ConnectRequest& request) {
    if (gbFlagTunnelInitialized == 0) return TUNNEL_ER_NOT_INITIALIZED;
    const bool attach = request.variant == Variant::Attach;
    if ((tunnel_connection_type == TUNNEL_CONNECT_MANUAL) != attach) return TUNNEL_ER_NOT_SUPPORT;
    st_SInfoEx session{};
    session.size = sizeof(session);
    if (attach) {
        if (request.chid < 0 || request.chid > kMaxChannelId || !validSid(request.sid))
            return TUNNEL_ER_INVALID_ARG;
        const int32_t check = PELX_Session_Check_Ex(request.sid, &session);
        if (check != 0) return Translate_PELX_Error_Code(check);
        if (session.Mode == kNoPath) return TUNNEL_ER_INVALID_SID;
        if (session.CorD != kClientSide) return TUNNEL_ER_NOT_SUPPORT;
        copyText(request.uid, textOf(session.UID));
    }
    const bool added = addConnect(request.uid) >= 0;
    int32_t sid = request.sid;
    if (request.variant == Variant::OwnSession) {
        sid = PELX_Get_SessionID();
        if (sid < 0) {
            if (added) removeConnect(request.uid);
            return sid == -18 ? TUNNEL_ER_NO_FREE_SESSION : connectCode(sid);
        }
        updateConnect(request.uid, [&](Connecting& record) { record.in_connecting_sid = sid; });
    }
    if (!attach) {
        const int32_t connected = PELX_Connect_ByUID_Parallel(request.uid, sid);
        if (connected != sid) {
            if (added) removeConnect(request.uid);
            if (request.variant == Variant::AppSession)
                return connected < 0 ? connectCode(connected) : TUNNEL_ER_INVALID_SID;
            return connected == kCoreDeviceOffline ? TUNNEL_ER_DEVICE_OFFLINE : connected;
        }
    }
    updateConnect(request.uid, [&](Connecting& record) { record.SID = sid; });
    int32_t result = sid;
    if (!validSid(sid)) {
        result = TUNNEL_ER_INVALID_ARG;
    } else if (!attach) {
        const int32_t check = PELX_Session_Check_Ex(sid, &session);
        if (check != 0) result = Translate_PELX_Error_Code(check);
        if (check == 0 && session.Mode == kNoPath) result = TUNNEL_ER_INVALID_SID;
    }
    if (result >= 0) {
        LOG_I("SID[%d] device %s:%u mode %u", sid, session.RemoteIP, session.RemotePort, session.Mode);
        result = openTunnel(request, sid, session);
    }
    if (added) removeConnect(request.uid);
    if (result < 0 && !attach) PELX_Session_Close(sid);
    return result;
}

bool authDataValid(const void* data, int32_t length) {
    if (length < 0 || length > static_cast<int32_t>(kMaxAuthData)) return false;
    return (data == nullptr) == (length == 0);
}

ConnectRequest plainRequest(Variant variant, const char* uid, int32_t sid, int32_t chid, const void* data,
                            int32_t length, int32_t* result) {
    ConnectRequest request{variant, {},      sid,    chid, bytesAt(data, static_cast<size_t>(length)),
                           result,  nullptr, nullptr};
    if (uid != nullptr) copyText(request.uid, uid);
    return request;
}

int32_t disconnect(int32_t sid, bool abort) {
    if (gbFlagTunnelInitialized == 0) return TUNNEL_ER_NOT_INITIALIZED;
    if (!validSid(sid)) return TUNNEL_ER_INVALID_ARG;
    const int32_t rdtId = gP2PTunnelHandler[sid].RDTID;
    // Only a tunnel session's callback is the tunnel's to remove: the application may own the session.
    if (rdtId >= 0) PELX_Session_CheckCb(sid, nullptr);
    clearSession(sid);
    if (rdtId >= 0) abort ? RDT_Abort(rdtId) : RDT_Destroy(rdtId);
    if (tunnel_connection_type == TUNNEL_CONNECT_AUTO && rdtId >= 0) PELX_Session_Close(sid);
    return TUNNEL_ER_NoERROR;
}

/// `watched`: the connect's variant checks its record around its create.
int32_t stopConnect(const char* uid, int32_t chid, bool watched) {
    const Lock lock(*gConnectingInfoLOCK);
    Connecting* record = findConnect(uid);
    if (record == nullptr) return TUNNEL_ER_CONNECT_NOT_FOUND;
    const Connecting found = *record;
    *record = {false, {}, -1, -1, -1};
    int32_t result = 0;
    if (found.SID < 0) {
        result = found.in_connecting_sid >= 0 ? PELX_Connect_Stop_BySID(found.in_connecting_sid) : 0;
    } else if (found.RDTID < 0) {
        result = RDT_Create_Exit(found.SID, static_cast<uint8_t>(chid));
        // A create that has not taken its stream yet is not there to break. The record is gone now, and a
        // connect that the application watches looks for it on either side of its create, so it ends as
        // stopped all the same; answering otherwise would leave the caller nothing to stop it by.
        if (result == RDT_ER_INVALID_RDT_ID && watched) result = 0;
    } else {
        result = RDT_Abort(found.RDTID);
    }
    return result < 0 ? TUNNEL_ER_CONNECT_NOT_FOUND : TUNNEL_ER_NoERROR;
}

}  // namespace

void resetConnects() {
    const Lock lock(*gConnectingInfoLOCK);
    for (Connecting& record : gConnectingInfo) record = {false, {}, -1, -1, -1};
}

}  // namespace pelx::tunnel

using namespace pelx::tunnel;

int32_t P2PTunnelAgent_Connect(const char* UID, const void* authData, int32_t authDataLength,
                               int32_t* pnErr) {
    if (UID == nullptr || !authDataValid(authData, authDataLength)) return TUNNEL_ER_INVALID_ARG;
    ConnectRequest request = plainRequest(Variant::OwnSession, UID, -1, 0, authData, authDataLength, pnErr);
    return connectTunnel(request);
}

int32_t P2PTunnelAgent_Connect_Ex(const char* UID, tunnelAgentAuthCB fn, const void* arg) {
    if (UID == nullptr || fn == nullptr) return TUNNEL_ER_INVALID_ARG;
    ConnectRequest request = plainRequest(Variant::OwnSession, UID, -1, 0, nullptr, 0, nullptr);
    request.authCB = fn;
    request.authArg = arg;
    return connectTunnel(request);
}

int32_t P2PTunnelAgent_Connect_Parallel(const char* UID, int32_t SID, const void* authData,
                                        int32_t authDataLength, int32_t* pnErr) {
    if (UID == nullptr || !authDataValid(authData, authDataLength)) return TUNNEL_ER_INVALID_ARG;
    ConnectRequest request = plainRequest(Variant::AppSession, UID, SID, 0, authData, authDataLength, pnErr);
    return connectTunnel(request);
}

int32_t P2PTunnelAgent_Connect_Parallel_Ex(const char* UID, int32_t SID, tunnelAgentAuthCB fn,
                                           const void* arg) {
    if (UID == nullptr || fn == nullptr) return TUNNEL_ER_INVALID_ARG;
    ConnectRequest request = plainRequest(Variant::AppSession, UID, SID, 0, nullptr, 0, nullptr);
    request.authCB = fn;
    request.authArg = arg;
    return connectTunnel(request);
}

int32_t P2PTunnelAgent_Attach_Connect(int32_t SID, int32_t CHID, const void* authData, int32_t authDataLength,
                                      int32_t* pnErr) {
    if (!authDataValid(authData, authDataLength)) return TUNNEL_ER_INVALID_ARG;
    ConnectRequest request =
        plainRequest(Variant::Attach, nullptr, SID, CHID, authData, authDataLength, pnErr);
    return connectTunnel(request);
}

int32_t P2PTunnelAgent_Attach_Connect_Ex(int32_t SID, int32_t CHID, tunnelAgentAuthCB fn, const void* arg) {
    if (fn == nullptr) return TUNNEL_ER_INVALID_ARG;
    ConnectRequest request = plainRequest(Variant::Attach, nullptr, SID, CHID, nullptr, 0, nullptr);
    request.authCB = fn;
    request.authArg = arg;
    return connectTunnel(request);
}

int32_t P2PTunnelAgent_Connect_Stop(const char* UID) {
    if (gbFlagTunnelInitialized == 0) return TUNNEL_ER_NOT_INITIALIZED;
    if (tunnel_connection_type == TUNNEL_CONNECT_MANUAL) return TUNNEL_ER_NOT_SUPPORT;
    if (UID == nullptr) return TUNNEL_ER_INVALID_ARG;
    return stopConnect(UID, 0, false);
}

int32_t P2PTunnelAgent_Connect_Stop_Parallel(const char* UID, int32_t) {
    return P2PTunnelAgent_Connect_Stop(UID);
}

int32_t P2PTunnelAgent_Attach_Connect_Stop(int32_t SID, int32_t CHID) {
    if (gbFlagTunnelInitialized == 0) return TUNNEL_ER_NOT_INITIALIZED;
    if (tunnel_connection_type != TUNNEL_CONNECT_MANUAL) return TUNNEL_ER_NOT_SUPPORT;
    if (!validSid(SID) || CHID < 0 || CHID > kMaxChannelId) return TUNNEL_ER_INVALID_ARG;
    st_SInfoEx session{};
    session.size = sizeof(session);
    if (PELX_Session_Check_Ex(SID, &session) != 0) return TUNNEL_ER_CONNECT_NOT_FOUND;
    char uid[kUidLength + 1] = {};
    pelx::copyText(uid, pelx::textOf(session.UID));
    return stopConnect(uid, CHID, true);
}

int32_t P2PTunnelAgent_GetFreeSession() {
    if (gbFlagTunnelInitialized == 0) return TUNNEL_ER_NOT_INITIALIZED;
    const int32_t sid = PELX_Get_SessionID();
    return sid < 0 ? TUNNEL_ER_NO_FREE_SESSION : sid;
}

int32_t P2PTunnelAgent_Disconnect(int32_t SID) {
    return disconnect(SID, false);
}

int32_t P2PTunnelAgent_Abort(int32_t SID) {
    return disconnect(SID, true);
}

void P2PTunnelAgent_GetStatus(tunnelStatusCB fn, void* arg) {
    setStatusCallback(fn, arg);
}

int32_t P2PTunnelAgent_Connect_By_Orvila(void*, const char*, const char*, uint32_t) {
    return TUNNEL_ER_NOT_SUPPORT;
}

int32_t P2PTunnelAgent_Connect_By_Orvila_Ex(void*, const char*, const char*, uint32_t) {
    return TUNNEL_ER_NOT_SUPPORT;
}

int32_t P2PTunnelAgent_Connect_Stop_By_Orvila(void*) {
    return TUNNEL_ER_NOT_SUPPORT;
}
