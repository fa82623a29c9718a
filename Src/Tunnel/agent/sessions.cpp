// The agent's tunnel sessions: the connects in their three variants, their stops, and the disconnect.
// Public calls run on the application's threads; each open session runs "tnl_agt_tnlhdlr", which reads
// its messages, and "tnl_read_socket".
#include <arpa/inet.h>

#include <algorithm>
#include <array>
#include <chrono>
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

/// A connect in progress, found by its UID. The connect that added it owns it: a stop only marks it stopped,
/// so that the connect learns of the stop at its next step, and of what the stop has undone already.
/// Connects of one UID that run at once each have one, and a stop of the UID ends them all.
struct _st_P2PTunnelConnectingInfo {
    bool isUsed;
    bool stopped;
    bool sessionClosed;  ///< By the stop, which then leaves the session to nobody.
    bool handedOver;     ///< The stream is the session's: a stop leaves it to the connect.
    char UID[kUidLength];
    int32_t SID;
    int32_t RDTID;
    int32_t in_connecting_sid;
    uint8_t channel;  ///< Of the stream.
    /// From the look for a stop just before the stream's create to the create's end; the connect clears it
    /// without the lock, which the stop holds while it waits for the create to be there to break.
    std::atomic<bool> creating;
    /// The connect's calls on its stream until the session takes it: a stop ends the stream through it.
    StreamGate stream;

    void clear() {
        isUsed = false;
        stopped = false;
        sessionClosed = false;
        handedOver = false;
        std::fill(std::begin(UID), std::end(UID), '\0');
        SID = -1;
        RDTID = -1;
        in_connecting_sid = -1;
        channel = 0;
        creating = false;
    }
};

Immortal<Mutex> gConnectingInfoLOCK;
_st_P2PTunnelConnectingInfo gConnectingInfo[kMaxSessions];
/// One a SID: the disconnects of a session, and a connect that gives its handler to a new session, take
/// turns, so that no two of them wait for one thread or end one stream. Taken before every other lock.
Immortal<std::array<Mutex, kMaxSessions>> gSessionTurns;

/// Every connect, whichever session or stream channel it is on.
constexpr int32_t kAnySession = -1;
constexpr int32_t kAnyChannel = -1;

/// A connect of the UID that runs, on any session or on this SID, and on any channel or on this one.
_st_P2PTunnelConnectingInfo* _ConnectingInfo_search(const char* uid, int32_t sid = kAnySession,
                                                    int32_t channel = kAnyChannel) {
    for (_st_P2PTunnelConnectingInfo& record : gConnectingInfo) {
        if (!record.isUsed || record.stopped || strncmp(record.UID, uid, kUidLength) != 0) continue;
        if (channel != kAnyChannel && record.channel != channel) continue;
        if (sid == kAnySession || record.in_connecting_sid == sid || record.SID == sid) return &record;
    }
    return nullptr;
}

/// The record's index, or -1 when none is free: every session may have a connect, and a session's
/// channels more. An attached connect's session is known from the start, so that its stop finds it at once.
int32_t _ConnectingInfo_add(const char* uid, int32_t connectingSid, int32_t attachedSid, uint8_t channel) {
    const Lock lock(*gConnectingInfoLOCK);
    for (int32_t i = 0; i < kMaxSessions; ++i) {
        _st_P2PTunnelConnectingInfo& record = gConnectingInfo[i];
        if (record.isUsed) continue;
        record.clear();
        record.isUsed = true;
        record.in_connecting_sid = connectingSid;
        record.SID = attachedSid;
        record.channel = channel;
        fillField(record.UID, std::string_view(uid, strnlen(uid, kUidLength)));
        return i;
    }
    return -1;
}

/// Changes the connect's own record and tells whether it was stopped.
template <class Change>
bool updateConnect(int32_t slot, Change change) {
    if (slot < 0) return false;
    const Lock lock(*gConnectingInfoLOCK);
    change(gConnectingInfo[slot]);
    return gConnectingInfo[slot].stopped;
}

/// The session and the stream that the connect has reached; whether it was stopped.
bool _ConnectingInfo_set(int32_t slot, int32_t sid, int32_t rdtId) {
    return updateConnect(slot, [&](_st_P2PTunnelConnectingInfo& record) {
        record.SID = sid;
        record.RDTID = rdtId;
    });
}

/// The SID that the core's connect uses, for a stop that comes before it has connected.
bool _ConnectingInfo_set_connect_sid(int32_t slot, int32_t sid) {
    return updateConnect(slot, [&](_st_P2PTunnelConnectingInfo& record) { record.in_connecting_sid = sid; });
}

/// Whether the stream passes to the session: not once a stop has ended it. From now on a stop leaves the
/// stream to the connect, which ends the session when it finds the stop.
bool handOver(int32_t slot) {
    if (slot < 0) return true;
    const Lock lock(*gConnectingInfoLOCK);
    _st_P2PTunnelConnectingInfo& record = gConnectingInfo[slot];
    if (record.stopped) return false;
    record.handedOver = true;
    return true;
}

bool connectStopped(int32_t slot) {
    return updateConnect(slot, [](_st_P2PTunnelConnectingInfo&) {});
}

/// Whether the connect was stopped; else its create begins, and a stop from now on breaks it.
bool beginCreate(int32_t slot) {
    return updateConnect(slot,
                         [](_st_P2PTunnelConnectingInfo& record) { record.creating = !record.stopped; });
}

void endCreate(int32_t slot) {
    if (slot >= 0) gConnectingInfo[slot].creating = false;
}

/// What a stop did to a connect, as its record tells when the connect frees it.
struct ConnectEnd {
    bool stopped = false;
    bool sessionClosed = false;
};

ConnectEnd _ConnectingInfo_remove(int32_t slot) {
    if (slot < 0) return {};
    const Lock lock(*gConnectingInfoLOCK);
    const ConnectEnd end{gConnectingInfo[slot].stopped, gConnectingInfo[slot].sessionClosed};
    gConnectingInfo[slot].clear();
    return end;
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

/// Reads exactly the size before the deadline: 0 or a stream code. A stop ends the stream once the read has
/// seen its mark, which then answers RDT_ER_LOCAL_ABORT.
int32_t readAnswer(const StreamGate& stream, int32_t rdtId, uint8_t* buffer, size_t size, Deadline deadline) {
    return readWhole(rdtId, mutableBytesAt(buffer, size), deadline, kReadStep,
                     [&stream] { return stream.ended() ? RDT_ER_LOCAL_ABORT : 0; });
}

/// The login exchange: 0 after LOGIN_PASS, with the server's verification flags in the handler.
int32_t logIn(const ConnectRequest& request, StreamGate& stream, st_P2PTunnelHandler& handler) {
    const StreamUse use(stream);
    if (!use) return Translate_RDT_Error_Code(RDT_ER_LOCAL_ABORT);
    const int32_t rdtId = use.id();
    sP2PTunnelAuthData auth{};
    auth.nVersion = kTunnelVersion;
    auth.nAuthDataLen = static_cast<int32_t>(request.authData.size());
    copyBytes(mutableBytesAt(auth.szAuthData, sizeof(auth.szAuthData)), request.authData);
    writeMessage(rdtId, TUNNEL_CMD_LOGIN_AUTH, 0, bytesAt(&auth, kAuthHeadBytes + request.authData.size()));
    RDT_Flush(rdtId);
    // The answer is read as the message it is, so that a shorter body of an older server is taken whole
    // and nothing of a later message is taken with it.
    const Deadline deadline = Deadline::afterMs(kAnswerTimeoutMs);
    uint8_t headBytes[sizeof(P2PTunnel_Header)];
    int32_t read = readAnswer(stream, rdtId, headBytes, sizeof(headBytes), deadline);
    if (read < 0) return Translate_RDT_Error_Code(read);
    const P2PTunnel_Header header = parseHeader(Bytes(headBytes));
    if (header.dataLength > kMaxBody) return TUNNEL_ER_LOGIN_REJECTED;
    uint8_t body[sizeof(st_LoginRespInfo3)] = {};
    const size_t used = std::min<size_t>(header.dataLength, sizeof(body));
    read = readAnswer(stream, rdtId, body, used, deadline);
    for (size_t left = header.dataLength - used; read == 0 && left > 0;) {
        uint8_t rest[64];
        const size_t piece = std::min(left, sizeof(rest));
        read = readAnswer(stream, rdtId, rest, piece, deadline);
        left -= piece;
    }
    if (read < 0) return Translate_RDT_Error_Code(read);
    st_LoginRespInfo3 answer{};
    std::memcpy(&answer, body, sizeof(answer));
    // Only a login answer carries the server's verdict; another message leaves the caller's value alone.
    const bool answered =
        header.dataType == TUNNEL_CMD_LOGIN_PASS || header.dataType == TUNNEL_CMD_LOGIN_REJECT;
    if (answered && request.deviceResult != nullptr) *request.deviceResult = answer.result;
    if (header.dataType != TUNNEL_CMD_LOGIN_PASS) {
        LOG_E("login refused: type %u result %d", header.dataType, answer.result);
        return TUNNEL_ER_LOGIN_REJECTED;
    }
    const bool whole = header.dataLength >= sizeof(answer);
    handler.enablePortVerify = whole && answer.enablePortVerify != 0;
    handler.serviceIdVerifyState = !whole ? -1 : (answer.enableServiceVerify != 0 ? 1 : 0);
    return TUNNEL_ER_NoERROR;
}

void* _thread_AgentTunnelHandler(void* argument) {
    qova_platform_set_thread_name("tnl_agt_tnlhdlr");
    auto* record = static_cast<st_P2PTunnelThreadInfo*>(argument);
    st_P2PTunnelHandler& handler = gP2PTunnelHandler[record->SID];
    const int32_t result = Tunnel_HandleData(record->SID, record);
    LOG_I("SID[%u] message reader ends: %d", record->SID, result);
    handler.isUsed = 0;
    // A verification that waits for this session's server learns that it has gone.
    verifyAnswered().notify();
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
    verifyAnswered().notify();
    ThreadInfo_Disable(&record);
    wakeSocketReader(handler);
    record.threadID_AgentTunnelHandler.join();
    record.threadID_TunnelHandlerReadSocket.join();
    TunnelHandler_Release(&handler);
    ResetTunnelHandler(&handler);
}

/// The steps after the session exists. The SID or a code; on a code nothing of the tunnel is left.
int32_t openTunnel(const ConnectRequest& request, int32_t slot, int32_t sid, const st_SInfoEx& session) {
    if (beginCreate(slot)) return TUNNEL_ER_CONNECT_STOPPED;
    const int32_t rdtId = createStream(request, sid);
    endCreate(slot);
    if (rdtId < 0) return Translate_RDT_Error_Code(rdtId);
    st_P2PTunnelHandler& handler = gP2PTunnelHandler[sid];
    st_P2PTunnelThreadInfo& record = gThreadRunStatus[sid];
    // Open before the record names the stream, so that a stop that finds it ends it through the gate, once.
    StreamGate spare;
    StreamGate& own = slot >= 0 ? gConnectingInfo[slot].stream : spare;
    own.open(rdtId);
    int32_t result =
        _ConnectingInfo_set(slot, sid, rdtId) ? TUNNEL_ER_CONNECT_STOPPED : logIn(request, own, handler);
    bool handedOver = false;
    if (result == TUNNEL_ER_NoERROR) {
        const Lock turn((*gSessionTurns)[sid]);
        // The last session's threads have ended: they end before their handler is given up.
        record.threadID_AgentTunnelHandler.join();
        record.threadID_TunnelHandlerReadSocket.join();
        {
            // A session that its peer ended leaves its handler as it was: nothing of it, such as the
            // LAN-direct choice of a LAN session, may pass to this one.
            // The reset makes it a new session for the core's reports, before the callback can report.
            const Lock lock(channelLock());
            ResetTunnelHandler(&handler);
        }
        PELX_Session_CheckCb(sid, Tunnel_SessionStatusCB);
        handler.RDTID = rdtId;
        handler.remoteEnableProxy = gbFlagTunnelIsLanDirect != 0;
        handler.isUsed = 1;
        setThresholds(handler, kDefaultThreshold);
        record.SID = static_cast<uint16_t>(sid);
        record.isUsed = 1;
        if (gbFlagTunnelIsLanDirect != 0 && session.Mode == kModeLan) {
            in_addr address{};
            handler.isProxy = inet_pton(AF_INET, session.RemoteIP, &address) == 1 ? 1 : 0;
            handler.remoteIP = address.s_addr;
        }
        handedOver = handOver(slot);
        if (handedOver) handler.stream.open(rdtId);
        if (!handedOver || connectStopped(slot)) {
            result = TUNNEL_ER_CONNECT_STOPPED;
        } else if (!record.threadID_TunnelHandlerReadSocket.start(_thread_TunnelHandlerReadSocket, &record) ||
                   !record.threadID_AgentTunnelHandler.start(_thread_AgentTunnelHandler, &record)) {
            result = TUNNEL_ER_TASK_CREATE_FAIL;
        }
        if (result != TUNNEL_ER_NoERROR) {
            PELX_Session_CheckCb(sid, nullptr);
            // Ended before the threads are waited for, as a disconnect does.
            handler.isUsed = 0;
            if (handedOver) handler.stream.end(false);
            clearSession(sid);
        }
    }
    if (result != TUNNEL_ER_NoERROR) {
        // Ended once, here or by the stop that found it in the record.
        if (!handedOver) own.end(false);
        return result;
    }
    return sid;
}

/// The session of a connect by UID: its SID, or a code once the SID has been given back.
int32_t connectSession(const ConnectRequest& request, int32_t slot) {
    if (request.variant == Variant::AppSession) {
        const int32_t connected = PELX_Connect_ByUID_Parallel(request.uid, request.sid);
        if (connected == request.sid) return connected;
        return connected < 0 ? connectCode(connected) : TUNNEL_ER_INVALID_SID;
    }
    const int32_t sid = PELX_Get_SessionID();
    if (sid < 0) return connectCode(sid);
    // A stop that came before the SID was known could not end the core's connect: it ends it now, so
    // that the connect answers at once as stopped and gives the SID back.
    if (_ConnectingInfo_set_connect_sid(slot, sid)) {
        PELX_Connect_Stop_BySID(sid);
    }
    const int32_t connected = PELX_Connect_ByUID_Parallel(request.uid, sid);
    if (connected == sid) return connected;
    return connected == kCoreDeviceOffline ? TUNNEL_ER_DEVICE_OFFLINE : connected;
}

int32_t connectTunnel(ConnectRequest& request) {
    const TunnelCall call;
    if (!call) return TUNNEL_ER_NOT_INITIALIZED;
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
    const int32_t slot =
        _ConnectingInfo_add(request.uid, request.variant == Variant::AppSession ? request.sid : -1,
                            attach ? request.sid : -1, attach ? static_cast<uint8_t>(request.chid) : 0);
    const int32_t sid = attach ? request.sid : connectSession(request, slot);
    if (sid < 0) {
        _ConnectingInfo_remove(slot);
        return sid;
    }
    int32_t result = sid;
    if (_ConnectingInfo_set(slot, sid, -1)) {
        result = TUNNEL_ER_CONNECT_STOPPED;
    } else if (!validSid(sid)) {
        result = TUNNEL_ER_INVALID_ARG;
    } else if (!attach) {
        const int32_t check = PELX_Session_Check_Ex(sid, &session);
        if (check != 0) result = Translate_PELX_Error_Code(check);
        if (check == 0 && session.Mode == kNoPath) result = TUNNEL_ER_INVALID_SID;
    }
    if (result >= 0) {
        LOG_I("SID[%d] device %s:%u mode %u", sid, session.RemoteIP, session.RemotePort, session.Mode);
        result = openTunnel(request, slot, sid, session);
    }
    const ConnectEnd end = _ConnectingInfo_remove(slot);
    if (result >= 0 && end.stopped) {
        // A stop after the hand-over left the open session to this connect, which ends it as asked rather
        // than answer a session that is gone, or one that the stop believes it ended.
        _P2PTunnelAgent_Disconnect_Internal(sid, true);
        return TUNNEL_ER_CONNECT_STOPPED;
    }
    if (result < 0 && !attach && !end.sessionClosed) PELX_Session_Close(sid);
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

}  // namespace

int32_t _P2PTunnelAgent_Disconnect_Internal(int32_t sid, bool abort) {
    if (!validSid(sid)) return TUNNEL_ER_INVALID_ARG;
    // Asked before the turn is waited for: a disconnect that holds it may wait in its destroy for a peer
    // that reads nothing, and it aborts now instead.
    if (abort) gP2PTunnelHandler[sid].stream.askAbort();
    const Lock turn((*gSessionTurns)[sid]);
    st_P2PTunnelHandler& handler = gP2PTunnelHandler[sid];
    const int32_t rdtId = handler.RDTID;
    // Only a tunnel session's callback is the tunnel's to remove: the application may own the session.
    if (rdtId >= 0) PELX_Session_CheckCb(sid, nullptr);
    // The stream ends before the threads are waited for: one of them may wait in a write for room that
    // only the peer's acknowledgements would make. It ends once no thread is inside a call on it, since
    // RDT may give its ID to the next stream at once.
    handler.isUsed = 0;
    if (rdtId >= 0) handler.stream.end(abort);
    clearSession(sid);
    if (tunnel_connection_type == TUNNEL_CONNECT_AUTO && rdtId >= 0) PELX_Session_Close(sid);
    return TUNNEL_ER_NoERROR;
}

namespace {

/// Ends the step that the connect is in. A connect by UID loses its session with it, once.
int32_t endStep(_st_P2PTunnelConnectingInfo& record, bool closeSession) {
    record.stopped = true;
    int32_t result = 0;
    if (record.SID < 0) {
        const int32_t sid = record.in_connecting_sid;
        if (sid >= 0) result = PELX_Connect_Stop_BySID(sid);
        return result;
    }
    // A stream that the session has taken is the connect's to end, and so is the session: the connect
    // finds the stop at its next step, at the latest as it frees its record, and ends both.
    if (record.handedOver) return 0;
    if (record.RDTID >= 0) {
        result = record.stream.end(true);
        if (result == RDT_ER_INVALID_RDT_ID) result = 0;  // a stop before this one ended it
    } else {
        // A connect that has yet to begin its create finds its record stopped and ends as stopped.
        result = breakCreate(record.SID, record.channel, [&record] { return record.creating.load(); });
    }
    if (closeSession && !record.sessionClosed) {
        PELX_Session_Close(record.SID);
        record.sessionClosed = true;
    }
    return result;
}

/// Ends every connect of the UID, or only the one on this SID (and stream channel), at whatever step each
/// is; each one's session is stopped in the core by the SID that it connects, which for a connect on the
/// application's SID is that SID.
int32_t stopConnect(const char* uid, bool closeSession, int32_t sid = kAnySession,
                    int32_t channel = kAnyChannel) {
    const Lock lock(*gConnectingInfoLOCK);
    bool found = false;
    bool failed = false;
    for (_st_P2PTunnelConnectingInfo* record;
         (record = _ConnectingInfo_search(uid, sid, channel)) != nullptr;) {
        found = true;
        failed = endStep(*record, closeSession) < 0 || failed;
    }
    return found && !failed ? TUNNEL_ER_NoERROR : TUNNEL_ER_CONNECT_NOT_FOUND;
}

}  // namespace

void _ConnectingInfo_Init() {
    const Lock lock(*gConnectingInfoLOCK);
    for (_st_P2PTunnelConnectingInfo& record : gConnectingInfo) record.clear();
}

void stopAllConnects() {
    const Lock lock(*gConnectingInfoLOCK);
    const bool ownSessions = tunnel_connection_type == TUNNEL_CONNECT_AUTO;
    for (_st_P2PTunnelConnectingInfo& record : gConnectingInfo) {
        // Stopped ones too: a create that had not begun when it was broken has begun by now.
        if (record.isUsed) endStep(record, ownSessions);
    }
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
    return stopConnect(UID, true);
}

int32_t P2PTunnelAgent_Connect_Stop_Parallel(const char* UID, int32_t SID) {
    if (gbFlagTunnelInitialized == 0) return TUNNEL_ER_NOT_INITIALIZED;
    if (tunnel_connection_type == TUNNEL_CONNECT_MANUAL) return TUNNEL_ER_NOT_SUPPORT;
    if (UID == nullptr || !validSid(SID)) return TUNNEL_ER_INVALID_ARG;
    return stopConnect(UID, true, SID);
}

int32_t P2PTunnelAgent_Attach_Connect_Stop(int32_t SID, int32_t CHID) {
    if (gbFlagTunnelInitialized == 0) return TUNNEL_ER_NOT_INITIALIZED;
    if (tunnel_connection_type != TUNNEL_CONNECT_MANUAL) return TUNNEL_ER_NOT_SUPPORT;
    if (!validSid(SID) || CHID < 0 || CHID > kMaxChannelId) return TUNNEL_ER_INVALID_ARG;
    st_SInfoEx session{};
    session.size = sizeof(session);
    const int32_t check = PELX_Session_Check_Ex(SID, &session);
    if (check != 0) return Translate_PELX_Error_Code(check);
    if (session.Mode == kNoPath) return TUNNEL_ER_INVALID_SID;
    if (session.CorD != kClientSide) return TUNNEL_ER_NOT_SUPPORT;
    char uid[kUidLength + 1] = {};
    pelx::copyText(uid, pelx::textOf(session.UID));
    return stopConnect(uid, false, SID, CHID);
}

int32_t P2PTunnelAgent_GetFreeSession() {
    if (gbFlagTunnelInitialized == 0) return TUNNEL_ER_NOT_INITIALIZED;
    const int32_t sid = PELX_Get_SessionID();
    return sid < 0 ? TUNNEL_ER_NO_FREE_SESSION : sid;
}

int32_t P2PTunnelAgent_Disconnect(int32_t SID) {
    const TunnelCall call;
    return call ? _P2PTunnelAgent_Disconnect_Internal(SID, false) : TUNNEL_ER_NOT_INITIALIZED;
}

int32_t P2PTunnelAgent_Abort(int32_t SID) {
    const TunnelCall call;
    return call ? _P2PTunnelAgent_Disconnect_Internal(SID, true) : TUNNEL_ER_NOT_INITIALIZED;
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
