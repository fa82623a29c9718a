// Creating a stream: the checks, the record, the secure channel and its key, the two threads, and the wait
// until the peers have heard each other; and breaking a create that waits. On the caller's thread, which
// takes gRDTGlobalLock only for the record's steps.
#include <algorithm>
#include <cstring>

#include "pelx/crypto.h"
#include "protocol/rdt_log.h"
#include "stream/stream.h"

namespace pelx::rdt {
namespace {

constexpr int32_t kDefaultHandshakeMs = 60000;
constexpr uint8_t kHighestChannel = 31;
/// From this core protocol the create also waits for an answer to one of its own heartbeats.
constexpr int32_t kHeartbeatAnswerProtocol = 6;
constexpr uint32_t kMaxPasswordChars = 32;
constexpr uint32_t kKeyBytes = 32;
constexpr auto kSessionCheckPeriod = Millis(1000);
constexpr auto kTellPlainPeer = Millis(500);

/// The key is the digest of the password; neither is kept.
uint32_t keyOfPassword(const char* password, uint8_t* key, uint32_t room) {
    const size_t length = strnlen(password, kMaxPasswordChars + 1);
    if (length == 0 || length > kMaxPasswordChars || room < kKeyBytes) {
        LOG_E("Invalid input length(%d)", static_cast<int>(length));
        return 0;
    }
    return QOVA3rdSHA256(password, static_cast<uint32_t>(length), key, room) == 0 ? kKeyBytes : 0;
}

/// __RDTServer_AuthCallBackFn.
uint32_t __RDTServer_AuthCallBackFn(PELX_sCHL*, const char* identity, uint8_t* psk, uint32_t room,
                                    void* argument) {
    const auto* stream = static_cast<const Stream*>(argument);
    if (stream->pfxServerAuthFn == nullptr) {
        LOG_E("no server callback");
        return 0;
    }
    char password[kMaxPasswordChars + 1]{};
    stream->pfxServerAuthFn(identity, password, kMaxPasswordChars, stream->pAuthFnInfo);
    password[kMaxPasswordChars] = 0;
    const uint32_t size = keyOfPassword(password, psk, room);
    explicit_bzero(password, sizeof password);
    return size;
}

/// __RDTClient_AuthCallBackFn.
uint32_t __RDTClient_AuthCallBackFn(PELX_sCHL*, const char*, char* identity, uint32_t identityRoom,
                                    uint8_t* psk, uint32_t room, void* argument) {
    const auto* stream = static_cast<const Stream*>(argument);
    if (stream->pfxClientAuthFn == nullptr || identityRoom == 0) return 0;
    char password[kMaxPasswordChars + 1]{};
    std::memset(identity, 0, identityRoom);
    stream->pfxClientAuthFn(identity, identityRoom - 1, password, kMaxPasswordChars, stream->pAuthFnInfo);
    identity[identityRoom - 1] = 0;
    password[kMaxPasswordChars] = 0;
    uint32_t size = 0;
    if (identity[0] == 0) {
        LOG_E("Invalid input length(%d)", 0);
    } else {
        size = keyOfPassword(password, psk, room);
    }
    explicit_bzero(password, sizeof password);
    return size;
}

/// Ends a secure channel that was set up, or failed to be, on the create's thread.
void freeSecureChannel(Stream& stream, PELX_sCHL* channel, PELX_sCHL_CTX* context) {
    PELX_sCHL_free(channel);
    if (stream.pfxServerAuthFn != nullptr)
        PELX_sCHL_CTX_remove_psk_server_callback(context);
    else
        PELX_sCHL_CTX_remove_psk_client_callback(context);
    PELX_sCHL_CTX_free(context);
}

/// _RDT_Create_sCHL: 0, or the code of a failed set-up or handshake.
int32_t _RDT_Create_sCHL(Stream& stream, int32_t handshakeMs) {
    if (stream.pfxServerAuthFn == nullptr && stream.pfxClientAuthFn == nullptr) return 0;
    const bool server = stream.pfxServerAuthFn != nullptr;
    PELX_sCHL_CTX* context = nullptr;
    if (PELX_sCHL_CTX_new(server ? PELX_sCHL_ROLE_SERVER : PELX_sCHL_ROLE_CLIENT, &context) != 0)
        return RDT_ER_CREATE_DTLS_FAIL;
    if (server)
        PELX_sCHL_CTX_set_psk_server_callback(context, __RDTServer_AuthCallBackFn, &stream);
    else
        PELX_sCHL_CTX_set_psk_client_callback(context, __RDTClient_AuthCallBackFn, &stream);
    PELX_sCHL* channel = PELX_sCHL_new(context, stream.SID, stream.ChID);
    if (channel == nullptr) {
        freeSecureChannel(stream, nullptr, context);
        return RDT_ER_CREATE_DTLS_FAIL;
    }
    if (PELX_sCHL_set_dtls_connect_timeout_ms(channel, static_cast<uint32_t>(handshakeMs)) != 0)
        LOG_W("handshake time not set");
    bool exitedBefore = false;
    {
        // RDT_Create_Exit finds it here, and shuts the handshake down under the lock.
        const Lock lock(globalLock());
        // The module's end may have walked the table before this record was in it.
        exitedBefore = stream.bLocalExitFlag != 0 || gInitialied != RDT_RUNNING;
        if (!exitedBefore) {
            stream.sChlCtx = context;
            stream.sChl = channel;
            stream.isSchlCreating = true;
        }
    }
    if (exitedBefore) {
        // There was no handshake yet to shut down; one started now would run its whole time.
        freeSecureChannel(stream, channel, context);
        return RDT_ER_LOCAL_EXIT;
    }
    const int32_t result = server ? PELX_sCHL_accept(channel) : PELX_sCHL_connect(channel);
    bool exited = false;
    {
        const Lock lock(globalLock());
        stream.isSchlCreating = false;
        exited = stream.bLocalExitFlag != 0;
        if (result != 0) {
            stream.sChl = nullptr;
            stream.sChlCtx = nullptr;
        }
    }
    if (result == 0) {
        LOG_D("cipher %s", PELX_sCHL_show_current_cipher(channel));
        return 0;
    }
    freeSecureChannel(stream, channel, context);
    LOG_E("handshake %d", result);
    if (result == PELX_sCHL_ERROR_RECV_SIMPLE_DATA) return RDT_ER_REMOTE_NOT_SUPPORT_DTLS;
    if (exited) return RDT_ER_LOCAL_EXIT;
    if (result == PELX_ER_TIMEOUT) return RDT_ER_TIMEOUT;
    return RDT_ER_CREATE_DTLS_FAIL;
}

/// Whether the peers have heard each other, by the peer's core protocol.
bool peerAnswered(const Stream& stream, int32_t peerProtocol) {
    if (peerProtocol < kHeartbeatAnswerProtocol) return stream.bWdtHeartBit != 0;
    return stream.bRecvHeartBit != 0 && stream.bWdtHeartBitAck != 0;
}

/// Why a waiting create ends, or 0 while it waits on.
int32_t reasonToGiveUp(const Stream& stream) {
    if (stream.bLocalExitFlag != 0 || gInitialied != RDT_RUNNING) return RDT_ER_LOCAL_EXIT;
    if (stream.remote_is_schl) return RDT_ER_REMOTE_REQUIRE_DTLS;
    if (stream.bRemoteExitFlag != 0) return RDT_ER_REMOTE_EXIT;
    if (const int32_t status = stream.session.status(); status < 0) return status;
    if (stream.bSendThreadStatus == RDT_THREAD_ENDED || stream.bRecvThreadStatus == RDT_THREAD_ENDED)
        return stream.ErrorCode < 0 ? stream.ErrorCode : RDT_ER_TIMEOUT;
    return 0;
}

/// Step 11: waits until the peer answered; 0, or the code with which the create fails.
int32_t waitForPeer(RDTInfo_t& slot, Stream& stream, int32_t timeoutMs) {
    const int32_t peerProtocol = PELX_Get_Remote_ProtocolVersion(stream.SID);
    // Only 0 waits without limit; a negative time has passed already.
    const Deadline end = timeoutMs != 0 ? Deadline::after(Millis(std::max(timeoutMs, 0))) : Deadline::never();
    Deadline nextCheck = Deadline::after(Millis(0));
    const Lock lock(globalLock());
    for (;;) {
        const uint32_t seen = slot.roomEvent.notices();
        if (peerAnswered(stream, peerProtocol)) return 0;
        if (const int32_t reason = reasonToGiveUp(stream); reason != 0) return reason;
        if (end.passed()) return RDT_ER_TIMEOUT;
        if (nextCheck.passed()) {
            nextCheck = Deadline::after(kSessionCheckPeriod);
            st_SInfoEx info{};
            info.size = sizeof info;
            if (PELX_Session_Check_Ex(stream.SID, &info) < 0) closeReceiveSide(slot, stream);
            continue;
        }
        waitUnlocked(slot.roomEvent, seen, std::min(end, nextCheck));
    }
}

/// RDT_Create_Internal.
int32_t RDT_Create_Internal(int32_t sid, uint8_t channel, rdtServerAuthCb serverFn, rdtClientAuthCb clientFn,
                            const void* argument, int32_t timeoutMs) {
    // A negative time would read as some seven weeks; it has passed, so the handshake gets the least.
    const int32_t handshakeMs = timeoutMs == 0 ? kDefaultHandshakeMs : std::max(timeoutMs, 1);
    if (gInitialied != RDT_RUNNING) RETURN_ERROR(RDT_ER_NOT_INITIALIZED);
    if (sid < 0) RETURN_ERROR(PELX_ER_INVALID_SID);
    if (channel > kHighestChannel) RETURN_ERROR(RDT_ER_INVALID_ARG);
    readWindowSettings();

    const int32_t id = __RDTInfo_Acquire(sid, channel);
    if (id == -2) RETURN_ERROR(RDT_ER_CHANNEL_IN_USE);
    if (id < 0) RETURN_ERROR(RDT_ER_EXCEED_MAX_CHANNEL);
    if (const int32_t result = __RDTInfo_Init(id); result != 0) {
        __RDTInfo_DeInit(id);
        RETURN_ERROR(result);
    }
    RDTInfo_t& slot = gRDTInfo[id];
    Stream& stream = *slot.stream;
    PELX_Session_Channel_ON(sid, channel);
    stream.pfxServerAuthFn = serverFn;
    stream.pfxClientAuthFn = clientFn;
    stream.pAuthFnInfo = argument;

    const int32_t secured = _RDT_Create_sCHL(stream, handshakeMs);
    if (secured == RDT_ER_LOCAL_EXIT) {
        _RDTInfo_Exception_Destroy(id);
        RETURN_ERROR(RDT_ER_LOCAL_EXIT);
    }
    if (secured == RDT_ER_REMOTE_NOT_SUPPORT_DTLS) {
        __Send_NEED_DTLS(stream);
        qova_platform_msecsleep(static_cast<int32_t>(kTellPlainPeer.count()));
    }
    if (secured != 0) {
        stream.session.switchOff();
        __RDTInfo_DeInit(id);
        RETURN_ERROR(secured);
    }

    stream.bRecvThreadStatus = RDT_THREAD_RUNNING;
    // The stream is announced before anything of the peer is read. A create towards an older core ends on
    // any word of the peer, and its first data would otherwise come before the first heartbeat, which is
    // what tells the peer this side's revision: until then it answers every packet on its own.
    __Send_HEARTBIT(slot, stream);
    if (!stream.sChlRecvThread.start(_RDT_sCHL_Receive_Thread, &slot)) {
        _RDTInfo_Exception_Destroy(id);
        RETURN_ERROR(RDT_ER_TASK_CREATE_FAIL);
    }
    if (!stream.Thread_send.start(_RDTThreadSend, &slot)) {
        _RDTInfo_Exception_Destroy(id);
        RETURN_ERROR(RDT_ER_TASK_CREATE_FAIL);
    }
    if (const int32_t reason = waitForPeer(slot, stream, timeoutMs); reason != 0) {
        _RDTInfo_Exception_Destroy(id);
        RETURN_ERROR(reason);
    }
    const Lock lock(globalLock());
    stream.bFlagAllowWrite = 1;
    stream.bCreated = 1;
    _RDT_SetDefaultLimit(id, stream);
    return id;
}

/// The role that a secure create needs of the session; 0, or its code.
int32_t checkRole(int32_t sid, int8_t deviceSide) {
    st_SInfoEx info{};
    info.size = sizeof info;
    const int32_t result = PELX_Session_Check_Ex(sid, &info);
    if (result == PELX_ER_INVALID_SID) return PELX_ER_INVALID_SID;
    if (result != 0) return RDT_ER_REMOTE_ABORT;
    return info.CorD == deviceSide ? 0 : RDT_ER_WRONG_SESSION_ROLE;
}

}  // namespace

void _RDT_Destroy_sCHL_If_Exist(Stream& stream) {
    if (stream.sChl == nullptr || stream.isSchlCreating) return;
    if (const int32_t result = PELX_sCHL_shutdown(stream.sChl); result != 0) LOG_W("shutdown %d", result);
    freeSecureChannel(stream, stream.sChl, stream.sChlCtx);
    stream.sChl = nullptr;
    stream.sChlCtx = nullptr;
}

}  // namespace pelx::rdt

using namespace pelx;
using namespace pelx::rdt;

int32_t RDT_Create(int32_t SID, int32_t timeout_ms, uint8_t channel) {
    const RdtCall call;
    if (!call) RETURN_ERROR(RDT_ER_NOT_INITIALIZED);
    return RDT_Create_Internal(SID, channel, nullptr, nullptr, nullptr, timeout_ms);
}

int32_t RDT_Server_Create(int32_t SID, uint8_t channel, rdtServerAuthCb callback, const void* arg,
                          int32_t timeout_ms) {
    const RdtCall call;
    if (!call) RETURN_ERROR(RDT_ER_NOT_INITIALIZED);
    if (const int32_t refused = checkRole(SID, 1); refused != 0) RETURN_ERROR(refused);
    if (callback == nullptr) RETURN_ERROR(RDT_ER_INVALID_ARG);
    return RDT_Create_Internal(SID, channel, callback, nullptr, arg, timeout_ms);
}

int32_t RDT_Client_Create(int32_t SID, uint8_t channel, rdtClientAuthCb callback, const void* arg,
                          int32_t timeout_ms) {
    const RdtCall call;
    if (!call) RETURN_ERROR(RDT_ER_NOT_INITIALIZED);
    if (const int32_t refused = checkRole(SID, 0); refused != 0) RETURN_ERROR(refused);
    if (callback == nullptr) RETURN_ERROR(RDT_ER_INVALID_ARG);
    return RDT_Create_Internal(SID, channel, nullptr, callback, arg, timeout_ms);
}

int32_t RDT_Create_Exit(int32_t SID, uint8_t channel) {
    const RdtCall call;
    if (!call) RETURN_ERROR(RDT_ER_NOT_INITIALIZED);
    if (SID < 0 || channel > kHighestChannel) RETURN_ERROR(RDT_ER_INVALID_ARG);
    const Lock lock(globalLock());
    const int32_t id = __RDTInfo_Search(SID, channel);
    if (id < 0 || gRDTInfo[id].stream == nullptr) RETURN_ERROR(RDT_ER_INVALID_RDT_ID);
    RDTInfo_t& slot = gRDTInfo[id];
    Stream& stream = *slot.stream;
    if (stream.isSchlCreating && stream.sChl != nullptr) PELX_sCHL_shutdown(stream.sChl);
    stream.bLocalExitFlag = 1;
    __Send_EXIT(stream);
    __Send_QUIT(stream);
    slot.notifyAll();
    return 0;
}
