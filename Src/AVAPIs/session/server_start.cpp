// The server's start: a DTLS handshake when the mode asks for it, then the wait until the read thread
// accepts a login. The handshake and the wait run on the application's thread; the login check runs on
// the read thread, or inside the handshake where the key callback asks the application.
#include "session/server_start.h"

#include <cstdio>
#include <cstring>

#include "channel/channel.h"
#include "core_internal.h"
#include "module/av_module.h"
#include "pelx/core/session.h"
#include "qova_log.h"
#include "receive/receive_engine.h"
#include "request/adapters.h"
#include "send/send_engine.h"
#include "session/login_check.h"
#include "session/read_thread.h"
#include "session/start_wait.h"

/// Queues the inner IO message that tells the client the server's resend buffer size, in KB.

namespace {

using namespace pelx;
using namespace pelx::av;

constexpr LogSource kLog{MODULE_AV, "AV"};

constexpr uint32_t kMinStartInSize = 112;
constexpr uint32_t kBytesPerKb = 1024;
constexpr uint32_t kMinStartOutSize = 272;
constexpr int32_t kResendOn = 1;

/// Told to a plain client in a datagram of the DTLS kind: this server speaks DTLS.
constexpr char kDtlsServerNotice[] = "recv dtls data!";

// Peers that take the notice above rather than mistaking it for a handshake.
constexpr uint32_t kNoticeFrom = 0x03030101;
constexpr uint32_t kNoticeUntil = 0x03040000;
constexpr uint32_t kNoticeAgainFrom = 0x03040201;
constexpr uint32_t kNoticeAgainUntil = 0x04000000;
constexpr uint32_t kNoticeLastFrom = 0x04020100;

constexpr uint32_t kMsPerSec = 1000;
/// A time-out this long in ms does not fit 32 bits, and counts as none.
constexpr uint32_t kLongestTimeoutSec = 4294967;

bool isDtlsMode(AvSecurityMode mode) {
    return mode == AV_SECURITY_DTLS || mode == AV_SECURITY_AUTO;
}

/// A retry after a wrong key needs the key callback that the failed handshake's Remove took away.
void restoreKeyCallback(AVConn* conn) {
    if (!isDtlsMode(conn->securityMode)) return;
    auto* dtls = reinterpret_cast<DTLSChannel*>(conn->channelInterface);
    if (dtls->CTX != nullptr) PELX_sCHL_CTX_set_psk_server_callback(dtls->CTX, ServerPSKAuthCallBackFn, conn);
}

/// The server's handshake, repeated while the client may still come with the right key or mode.
int32_t acceptHandshake(AVConn* conn, uint32_t timeoutSec, ElapsedSince& since) {
    IVemroChannel* channel = conn->channelInterface;
    int32_t result = channel->ops.Connect(channel);
    if (startAbandoned(conn, true)) return AV_ER_SERVER_FORCE_STOPPED;
    while (result == PELX_sCHL_ERROR_WRONG_PWD || result == PELX_sCHL_ERROR_RECV_SIMPLE_DATA) {
        channel->ops.Remove(channel);
        if (startAbandoned(conn, true)) return AV_ER_SERVER_FORCE_STOPPED;
        if (result == PELX_sCHL_ERROR_RECV_SIMPLE_DATA) {
            if (!CheckRemoteVersionWhenRecvSimpleData(channel->ops.GetSID(channel))) return kErrRemoteNoDtls;
            PELX_write_DTLS(channel, kDtlsServerNotice, sizeof(kDtlsServerNotice) - 1);
        }
        uint32_t left = kNoTimeLimitSec;
        if (timeoutSec != 0) {
            if (since.seconds() >= timeoutSec) return AV_ER_TIMEOUT;
            left = timeoutSec - since.seconds();
        }
        channel->ops.SetConnectTimeout(channel, left);
        restoreKeyCallback(conn);
        // What waits is the failed attempt's, which the client's timer may have sent again; a hello of the
        // next attempt that goes with it comes again by the same timer.
        pelx::SessionChannel(channel->ops.GetSID(channel), channel->ops.GetChID(channel)).discardQueued();
        result = channel->ops.Connect(channel);
    }
    if (startAbandoned(conn, true)) return AV_ER_SERVER_FORCE_STOPPED;
    if (result < 0) {
        channel->ops.Remove(channel);
        return avHandshakeCode(result);
    }
    return 0;
}

/// Fails the wait: the channel goes off and the state is released, which ends the read thread.
int32_t failListen(AVConn* conn, int32_t code, const char* what) {
    // An exit may have released the state already, so the channel tells which session this is.
    IVemroChannel* channel = conn->channelInterface;
    const int32_t SID = channel->ops.GetSID(channel);
    const uint8_t chid = channel->ops.GetChID(channel);
    LOG_D("avListen_inner SID[%d] CH[%d], %s", SID, chid, what);
    // The connection goes once its index is freed, which need not stop it first.
    PELX_Session_Set_CloseCb_With_Arg(SID, chid, nullptr, kCallerTag, nullptr);
    PELX_Session_Channel_OFF(SID, chid);
    // The state goes only once the read thread, which reads it, has seen the exit and ended.
    conn->avInfo.bForceExitServer = 1;
    waitForReadThread(conn);
    __unInitAVConnAVInfo(conn);
    return code;
}

/// What ends the wait for a login, in the order the start reports it; 0 while it goes on.
int32_t listenOutcome(AVConn* conn) {
    AVInfo_t& info = conn->avInfo;
    IVemroChannel* channel = conn->channelInterface;
    const int32_t status = PELX_Check_Session_Status(channel->ops.GetSID(channel));
    if (info.m_bExit || status == PELX_ER_SESSION_CLOSE_BY_REMOTE) {
        return failListen(conn, AV_ER_SESSION_CLOSE_BY_REMOTE, "AV_ER_SESSION_CLOSE_BY_REMOTE");
    }
    if (info.m_bAbortedSess || status == PELX_ER_REMOTE_TIMEOUT_DISCONNECT) {
        return failListen(conn, AV_ER_REMOTE_TIMEOUT_DISCONNECT, "AV_ER_REMOTE_TIMEOUT_DISCONNECT");
    }
    if (info.m_bInvalidSID || status == PELX_ER_INVALID_SID ||
        info.ePELXChannelStatus.load() != PELX_CHANNEL_OK) {
        return failListen(conn, AV_ER_INVALID_SID, "AV_ER_INVALID_SID");
    }
    if (info.bForceExitServer) return failListen(conn, AV_ER_SERVER_FORCE_STOPPED, "force exit");
    if (info.force_stop_server) return failListen(conn, AV_ER_SERVER_FORCE_STOPPED, "force stop");
    return info.m_bCli_avLogin != 0 ? 1 : 0;
}

/// 0, or AV_ER_MEM_INSUFF when the state's queues could not be made.
int32_t initServerState(AVConn* conn, int32_t SID, uint8_t channel, uint32_t serverType, int32_t resend,
                        uint32_t twoWay) {
    if (const int32_t made = __initAVConnAVInfo(conn); made != 0) return made;
    AVInfo_t& info = conn->avInfo;
    info.m_nSID = SID;
    info.m_SorC = 1;
    info.m_nServType = serverType;
    info.ChID = channel;
    info.bResend = resend != 0 ? 1 : 0;  // a flag: no value of it may narrow to 0
    info.m_nMaxSize_ViewAcc = info.m_nMaxSize_ViewPwd = kLoginFieldWidth;
    info.respondTimeMs = static_cast<uint16_t>(pathIntervalMs(SID));
    info.m_IOCtrlSendingTime = info.respondTimeMs / 2;
    info.m_sRTO = 200;
    // Such a server takes the packet protocol's logins in the old head.
    if (info.bResend != 0 && twoWay == AV_SERVER_ENABLE_TWO_WAY_STREAM) info.m_bNewAVAPIServer = 1;
    conn->enable_two_way_stream = twoWay;
    return 0;
}

/// The login is in: the connection is connected, with the sender thread on the packet protocol. What the
/// sender reads is settled before it starts.
int32_t completeListen(AVConn* conn, int32_t disableFec, uint32_t* outTwoWay) {
    AVInfo_t& info = conn->avInfo;
    LOG_D("[avListen_inner] 2");
    const bool packetProtocol = info.m_bNewAVAPIProtocol != 0;
    if (packetProtocol) {
        const bool twoWay = _check_enable_two_way_streaming(conn);
        *outTwoWay = twoWay ? 1 : 0;
        if (!twoWay) conn->enable_two_way_stream = 0;
        if (info.bResend != 0 && disableFec == 0) info.m_fecEnable = 1;
        _avSetClientMaxBufSize(conn, conn->avUserConfig.m_nResendQueueSize / kBytesPerKb);
    }
    info.m_isConnected = 1;
    if (packetProtocol && !info.bbrThread.start(threadBBR, conn)) {
        info.m_isConnected = 0;
        return failListen(conn, kErrCreateThread, "no threadBBR");
    }
    return 0;
}

}  // namespace

bool CheckRemoteVersionWhenRecvSimpleData(int32_t SID) {
    st_SInfoEx session{};
    session.size = sizeof(session);
    if (PELX_Session_Check_Ex(SID, &session) != 0) return false;
    const uint32_t v = session.PELXVersion;
    return (v >= kNoticeFrom && v < kNoticeUntil) || (v >= kNoticeAgainFrom && v < kNoticeAgainUntil) ||
           v >= kNoticeLastFrom;
}

int32_t avListen_inner(AVConn* conn, uint32_t seconds, uint32_t serverType, int32_t resend, uint32_t twoWay,
                       int32_t disableFec, uint32_t* outTwoWay) {
    IVemroChannel* channel = conn->channelInterface;
    const int32_t SID = channel->ops.GetSID(channel);
    const uint8_t chid = channel->ops.GetChID(channel);
    if (SID < 0) return AV_ER_INVALID_ARG;

    avConnectionLock(conn);
    const ScopeExit unlock([conn] { avConnectionUnlock(conn); });
    // A stop or exit during the handshake found no state to release; the start must not make one.
    if (startAbandoned(conn, true)) return AV_ER_SERVER_FORCE_STOPPED;
    if (initServerState(conn, SID, chid, serverType, resend, twoWay) != 0)
        return failListen(conn, AV_ER_MEM_INSUFF, "AV_ER_MEM_INSUFF");
    if (!startReadThread(conn)) return failListen(conn, kErrCreateThread, "no avConnReadThread");
    const int32_t on = PELX_Session_Channel_ON(SID, chid);
    LOG_D("avListen_inner PELX_Session_Channel_ON(%d, %d) ret[%d]", SID, chid, on);
    PELX_Session_Set_CloseCb_With_Arg(SID, chid, avConnChannelCloseCB, kCallerTag, conn);
    LOG_D("[avListen_inner] 1");

    const Deadline deadline = seconds == 0 || seconds >= kLongestTimeoutSec
                                  ? Deadline::never()
                                  : Deadline::afterMs(seconds * kMsPerSec);
    const int32_t outcome = waitUnderLock(conn, deadline, [conn] { return listenOutcome(conn); });
    if (outcome < 0) return outcome;
    if (outcome == 0) return failListen(conn, AV_ER_TIMEOUT, "AV_ER_TIMEOUT");
    return completeListen(conn, disableFec, outTwoWay);
}

int32_t _avListen(IVemroAV* av, AVListenInConfig* in, AVListenOutConfig* out) {
    AVConn* conn = avConnOf(av);
    if (in->av_auth_callback == nullptr &&
        (in->av_password_auth_callback == nullptr || in->av_token_auth_callback == nullptr)) {
        return AV_ER_INVALID_ARG;
    }
    if (startAbandoned(conn, true)) return AV_ER_SERVER_FORCE_STOPPED;
    IVemroChannel* channel = conn->channelInterface;
    channel->ops.SetConnectTimeout(channel, in->timeout_sec != 0 ? in->timeout_sec : kNoTimeLimitSec);
    conn->serverAuthFn = in->av_auth_callback;
    conn->serverPasswordAuthFn = in->av_password_auth_callback;
    conn->serverTokenAuthFn = in->av_token_auth_callback;
    conn->requests = in->requests;

    ElapsedSince since;
    if (const int32_t handshake = acceptHandshake(conn, in->timeout_sec, since); handshake != 0)
        return handshake;
    uint32_t left = 0;
    if (in->timeout_sec != 0) {
        if (since.seconds() >= in->timeout_sec) {
            channel->ops.Remove(channel);
            channel->ops.Disconnect(channel);
            return AV_ER_TIMEOUT;
        }
        left = in->timeout_sec - since.seconds();
    }

    uint32_t twoWay = 0;
    const int32_t result = avListen_inner(conn, left, in->serv_type, in->enable_resend,
                                          in->enable_two_way_stream, in->disable_fec, &twoWay);
    if (result != 0) {
        out->enable_resend = 0;
        channel->ops.Remove(channel);
        channel->ops.Disconnect(channel);
        return result;
    }
    avConnectionLock(conn);
    out->enable_resend = conn->avInfo.bResend;
    out->enable_two_way_stream = twoWay;
    out->auth_type = conn->auth_type;
    if (conn->account_or_identity != nullptr) {
        std::snprintf(out->account_or_identity, sizeof(out->account_or_identity), "%s",
                      conn->account_or_identity);
    }
    avConnectionUnlock(conn);
    return 0;
}

int32_t avServStart2_inner(const AvServerStartArgs& args, int32_t resend, uint32_t twoWay,
                           AvServerStartResult& result) {
    result = {};
    // Counted until the index is freed or handed out, so that the module's end never drops its owner's
    // reference as well, nor frees the table under it.
    if (!enterCall(nullptr, -1)) return AV_ER_NOT_INITIALIZED;
    const ScopeExit leave([] { avLeaveAPI(nullptr, -1); });
    const int32_t index =
        _allocAVIndex(args.mode, static_cast<AvAuthType>(-1), 1, args.SID, args.channel, nullptr, nullptr,
                      args.legacy, args.cipherSuites, args.acceptEmptyPassword);
    LOG_D("[avServStart2_inner] SID=%d, ChID=%d, avIndex=%d", args.SID, args.channel, index);
    if (index < 0) return index;

    IVemroAV* av = nullptr;
    if (const int32_t referenced = _VemroAvInterfaceReference(index, &av, "avServStart2_inner");
        referenced != 0) {
        _freeAvIndex(index);
        return referenced;
    }
    keepRequestCallbacks(index, args.requests);
    ServerLookups lookups{av, args.legacy, args.password, args.token};
    int32_t listened = 0;
    {
        const ServerLookupsScope known(lookups);
        AVListenInConfig in{};
        in.cb = sizeof(in);
        in.timeout_sec = args.timeoutSec;
        in.serv_type = args.serverType;
        in.enable_resend = resend;
        in.enable_two_way_stream = twoWay;
        in.av_auth_callback = IVemroAuthCallBackFn;
        in.av_password_auth_callback = IVemroPasswordAuthCallBackFn;
        in.av_token_auth_callback = IVemroTokenAuthCallBackFn;
        in.disable_fec = args.disableFec;
        in.requests = requestAdapters(args.requests);
        AVListenOutConfig out{};
        out.cb = sizeof(out);
        listened = av->Listen(av, &in, &out);
        result.resend = out.enable_resend;
        result.twoWay = out.enable_two_way_stream;
        result.authType = out.auth_type;
        std::snprintf(result.account, sizeof(result.account), "%s", out.account_or_identity);
    }
    LOG_D("[avServStart2_inner] Listen(%d):%d", index, listened);
    // The index goes while this call still counts as running, which keeps the module's end waiting.
    if (listened != 0) _freeAvIndex(index);
    _VemroAvInterfaceDereference(index, "avServStart2_inner");
    return listened != 0 ? listened : index;
}

namespace {

AvServerStartArgs legacyArgs(int32_t SID, authFn auth, uint32_t timeoutSec, uint32_t serverType,
                             uint8_t ChID) {
    return {SID, ChID, timeoutSec, serverType, AV_SECURITY_LEGACY, auth, nullptr, nullptr, nullptr, 0, 0, {}};
}

}  // namespace

int32_t avServStartEx(const AVServStartInConfig* in, AVServStartOutConfig* out) {
    if (in == nullptr || out == nullptr || in->cb < kMinStartInSize || out->cb < kMinStartOutSize) {
        return AV_ER_INVALID_ARG;
    }
    if (!isApplicationSecurityMode(in->security_mode)) return AV_ER_INVALID_ARG;
    LOG_D("[avServStartEx] call avServStart2_inner");
    const AvServerStartArgs args{static_cast<int32_t>(in->pelx_session_id),
                                 in->pelx_channel_id,
                                 in->timeout_sec,
                                 in->server_type,
                                 in->security_mode,
                                 nullptr,
                                 in->password_auth,
                                 in->token_auth,
                                 in->dtls_cipher_suites,
                                 in->disable_fec,
                                 in->accept_empty_password,
                                 {.token_request_func = in->token_request,
                                  .token_delete_func = in->token_delete,
                                  .identity_array_request_func = in->identity_array_request,
                                  .ability_request_func = in->ability_request,
                                  .change_password_request_func = in->change_password_request,
                                  .json_request_func = in->json_request}};
    AvServerStartResult result;
    const int32_t index = avServStart2_inner(args, in->resend, AV_SERVER_ENABLE_TWO_WAY_STREAM, result);
    out->auth_type = result.authType;
    std::memcpy(out->account_or_identity, result.account, sizeof(out->account_or_identity));
    out->resend = result.resend;
    out->two_way_streaming = static_cast<int32_t>(result.twoWay);
    LOG_D("[avServStartEx] SID[%d] CH[%d] ret[%d]", static_cast<int32_t>(in->pelx_session_id),
          in->pelx_channel_id, index);
    return index;
}

int32_t avServStart2(int32_t nSID, authFn auth, uint32_t timeout_sec, uint32_t serv_type, uint8_t ChID) {
    LOG_D("[avServStart2] call avServStart2_inner SID[%d] CH[%d]", nSID, ChID);
    AvServerStartResult result;
    const int32_t index =
        avServStart2_inner(legacyArgs(nSID, auth, timeout_sec, serv_type, ChID), 0, 0, result);
    LOG_D("[avServStart2] SID[%d] CH[%d] return[%d]", nSID, ChID, index);
    return index;
}

int32_t avServStart3(int32_t nSID, authFn auth, uint32_t timeout_sec, uint32_t serv_type, uint8_t ChID,
                     int32_t* pnResend) {
    if (pnResend == nullptr) return AV_ER_INVALID_ARG;
    LOG_D("[avServStart3] call avServStart2_inner SID[%d] CH[%d]", nSID, ChID);
    *pnResend = kResendOn;
    AvServerStartResult result;
    const int32_t index =
        avServStart2_inner(legacyArgs(nSID, auth, timeout_sec, serv_type, ChID), kResendOn, 0, result);
    *pnResend = result.resend;
    LOG_D("[avServStart3] SID[%d] CH[%d] return[%d]", nSID, ChID, index);
    return index;
}
