// The client's start: the DTLS handshake when asked for, then logins repeated at the path's interval
// until the read thread stores the server's answer. The application's thread.
#include "session/client_start.h"

#include <openssl/crypto.h>

#include <atomic>
#include <cstring>

#include "channel/channel.h"
#include "core_internal.h"
#include "message/login.h"
#include "module/av_module.h"
#include "pelx/core/session.h"
#include "pelx/crypto.h"
#include "qova_log.h"
#include "send/send_engine.h"
#include "session/login_check.h"
#include "session/read_thread.h"
#include "session/start_wait.h"

// The module-wide client buffer limit in KB, which avClientSetMaxBufSize sets and every client start applies.

namespace {

using namespace pelx;
using namespace pelx::av;

constexpr LogSource kLog{MODULE_AV, "AV"};

// The two smallest cb values that avClientStartEx accepts for the caller's in and out structures;
// a cb of 55 or of 23 is refused before any field behind cb is read.
constexpr uint32_t kMinStartInSize = 56;
constexpr uint32_t kMinStartOutSize = 24;
constexpr uint8_t kChannels = 32;
// The highest protocol version treated as plain only: IsSupportDTLS is false for 22 and true from
// 23 on.
constexpr int32_t kNewestPlainProtocol = 22;
constexpr size_t kDtlsAccountMax = 120;
constexpr size_t kDtlsSecretMax = 1025;
constexpr size_t kTokenMax = 1024;
constexpr size_t kIdentityMax = 119;
/// Over a relay the peer's core version tells whether it takes a token's digest.
constexpr uint32_t kDigestRelayCore = 0x030108FF;
constexpr size_t kDigestSize = 32;
// Bounds the search for a non-zero first serial, so that a random source that keeps giving 0
// cannot hold up a start.
constexpr int32_t kSerialDraws = 10;
constexpr uint32_t kMsPerSec = 1000;

// The argument of the AV_SET_CLIENT_BUFFER_SIZE setting. cb carries the structure's own size, and
// avClientStart_inner passes the same size again as the length.
struct AVClientBufferSize {
    uint32_t cb;
    uint32_t nMaxBufSize;
    uint32_t bUsrSetup;
};
// Three 32-bit fields without padding. A field added or widened here stops the build instead of
// silently changing the size that goes out with the setting.
static_assert(sizeof(AVClientBufferSize) == 12);

/// Swaps the DTLS channel for a plain one under the lock, so that an exit never meets it half replaced.
void fallBackToPlain(AVConn* conn) {
    LOG_D("[%p] ReplaceDTLSChannelWithPELXChannel", static_cast<void*>(conn));
    avConnectionLock(conn);
    // The mode changes only when the swap reports success, because _avConnect later tells the
    // application the security it got from conn->securityMode.
    if (ReplaceDTLSChannelWithPELXChannel(&conn->channelInterface) == 0)
        conn->securityMode = AV_SECURITY_SIMPLE;
    avConnectionUnlock(conn);
}

/// The client's handshake and the automatic mode's fall-back to plain. 0 when the login can follow.
int32_t connectChannel(AVConn* conn, AvSecurityMode mode) {
    IVemroChannel* channel = conn->channelInterface;
    const int32_t result = channel->ops.Connect(channel);
    // Asked before the result is looked at: a stop during the handshake wins over whatever the
    // handshake returned, success included.
    if (startAbandoned(conn, false)) return AV_ER_CLIENT_FORCE_STOPPED;
    if (result >= 0) return 0;
    // Only the automatic mode, and only this one error, leads to plain. The DTLS channel is
    // removed and disconnected before the swap replaces it. Afterwards conn->channelInterface may
    // be another object, so a caller must read the pointer again.
    if (mode == AV_SECURITY_AUTO && result == PELX_sCHL_ERROR_RECV_SIMPLE_DATA) {
        LOG_D("[%p] DTLS channel->Remove()", static_cast<void*>(conn));
        channel->ops.Remove(channel);
        LOG_D("[%p] DTLS channel->Disconnect()", static_cast<void*>(conn));
        channel->ops.Disconnect(channel);
        fallBackToPlain(conn);
        return 0;
    }
    if (mode == AV_SECURITY_DTLS) channel->ops.Remove(channel);
    return avHandshakeCode(result);
}

// Both records are built once and written again unchanged in each sending round, so a repeated
// login carries the same serial as the first. A login1Size of 0 tells loginRounds that there is no
// second record.
struct LoginRecords {
    uint8_t login[PELX_MAX_PACKET_SIZE];
    size_t loginSize = 0;
    uint8_t login1[PELX_MAX_PACKET_SIZE];
    size_t login1Size = 0;  ///< Sent only with resend on.
};

// Returns the connection's current login serial and stores the next one. A count of 0 means that
// none was drawn yet: up to ten draws look for a non-zero value, and 1 is taken if they all give
// 0. With a draw of 7, the first login takes 7, the resend login 8, and 9 stays stored. After
// 0xFFFFFFFF the stored count is 0, so the next call draws afresh.
uint32_t nextSerial(AVConn* conn) {
    for (int32_t draw = 0; conn->gnLoginSerialNoCount == 0 && draw < kSerialDraws; ++draw) {
        conn->gnLoginSerialNoCount = qova_platform_rand();
    }
    if (conn->gnLoginSerialNoCount == 0) conn->gnLoginSerialNoCount = 1;
    // Counted in 32 unsigned bits: a draw of INT32_MAX goes on past it, as the wire's serial does.
    const auto serial = static_cast<uint32_t>(conn->gnLoginSerialNoCount);
    conn->gnLoginSerialNoCount = static_cast<int32_t>(serial + 1);
    return serial;
}

// Fills the login record and, when resend is asked for, a second one that differs only in its op
// code and serial. A written size of 0 counts as failure, and false is returned if a record that
// is needed failed. The fields only view account and secret, so the caller's buffers must live
// until this returns.
bool buildLogins(AVConn* conn, const AVConnectInConfig* in, size_t width, std::string_view account,
                 std::string_view secret, LoginRecords& records) {
    LoginFields fields;
    fields.opCode = OPCODE_AV_LOGIN;
    fields.width = width;
    fields.account = account;
    fields.secret = secret;
    fields.resend = in->enable_resend != 0;
    fields.ability = conn->avInfo.m_opMyAbility;
    fields.authType = in->auth_type;
    fields.twoWay = static_cast<uint8_t>(in->enable_two_way_stream);
    fields.serial = nextSerial(conn);
    records.loginSize = writeLogin(records.login, fields);
    // Without resend login1Size keeps its 0, which is what later suppresses the second write.
    if (!fields.resend) return records.loginSize != 0;
    fields.opCode = OPCODE_AV_LOGIN_1;
    fields.serial = nextSerial(conn);
    records.login1Size = writeLogin(records.login1, fields);
    return records.loginSize != 0 && records.login1Size != 0;
}

// The one way out for a start that fails once the connection's state exists. It turns the session
// channel off, ends the read thread and releases the state, then hands `code` back so that callers
// can return it directly. It must run once per failed start, and conn->avInfo is not to be used
// after it.
int32_t failConnect(AVConn* conn, int32_t code, const char* what) {
    // An exit may have released the state already, so the channel tells which session this is.
    IVemroChannel* channel = conn->channelInterface;
    const int32_t SID = channel->ops.GetSID(channel);
    const uint8_t chid = channel->ops.GetChID(channel);
    LOG_D("avClientStart SID[%d] CH[%d], %s", SID, chid, what);
    PELX_Session_Channel_OFF(SID, chid);
    // The state goes only once the read thread, which reads it, has seen the exit and ended.
    conn->avInfo.bForceExitClient = 1;
    waitForReadThread(conn);
    __unInitAVConnAVInfo(conn);
    return code;
}

/// What ends the login rounds; 0 while they go on, 1 once the server accepted.
int32_t loginOutcome(AVConn* conn, int32_t lastWrite) {
    // A negative result means that failConnect has already released the state, so the callers pass
    // it on without any cleanup of their own. The order decides which code is reported when
    // several conditions hold: a failed write first, then the lost session, the closed channel,
    // the application's exit or stop, and last what the server answered.
    AVInfo_t& info = conn->avInfo;
    // Only these three write results end the start. Any other one, an error included, falls
    // through, and a later round writes the login again.
    switch (lastWrite) {
        case PELX_ER_SESSION_CLOSE_BY_REMOTE:
            return failConnect(conn, AV_ER_SESSION_CLOSE_BY_REMOTE, "AV_ER_SESSION_CLOSE_BY_REMOTE");
        case PELX_ER_REMOTE_TIMEOUT_DISCONNECT:
            return failConnect(conn, AV_ER_REMOTE_TIMEOUT_DISCONNECT, "AV_ER_REMOTE_TIMEOUT_DISCONNECT");
        case PELX_ER_INVALID_SID:
            return failConnect(conn, AV_ER_INVALID_SID, "AV_ER_INVALID_SID");
        default:
            break;
    }
    if (const int32_t lost = _checkAVConnAVClientStoped(conn); lost != 0)
        return failConnect(conn, lost, "session lost");
    if (info.ePELXChannelStatus.load() != PELX_CHANNEL_OK)
        return failConnect(conn, AV_ER_INVALID_SID, "session closed");
    if (info.bForceExitClient) return failConnect(conn, AV_ER_CLIENT_FORCE_STOPPED, "force exit");
    if (info.force_stop_client) return failConnect(conn, AV_ER_CLIENT_FORCE_STOPPED, "force stop");
    if (info.m_bUnexpectedDtlsData) return failConnect(conn, kErrLocalNoDtls, "AV_ER_LOCAL_NOT_SUPPORT_DTLS");
    if (info.m_retResult == kLoginRefused)
        return failConnect(conn, AV_ER_WRONG_VIEWACC, "AV_ER_WRONG_VIEWACCorPWD");
    // m_retResult is the server's verdict as the read thread stored it; anything but refused or
    // accepted keeps the rounds going.
    return info.m_retResult == kLoginAccepted ? 1 : 0;
}

int32_t writeRecord(IVemroChannel* channel, const uint8_t* record, size_t size) {
    return channel->ops.Write(channel, reinterpret_cast<const char*>(record), static_cast<int32_t>(size));
}

/// Logs in, round by round: each round of 50 ms looks at the answer, every interval's round writes.
int32_t loginRounds(AVConn* conn, const LoginRecords& records, uint32_t seconds) {
    // For 10 seconds `rounds` is 10 * 1000 / 50 + 1 = 201, and since the loop includes both ends,
    // rounds 0 to 201 run. With 0 seconds only round 0 runs: one write and one wait for the
    // answer.
    AVInfo_t& info = conn->avInfo;
    IVemroChannel* channel = conn->channelInterface;
    // Counted wide: the milliseconds of a long time-out do not fit in 32 bits.
    const uint64_t rounds = seconds == 0 ? 0 : uint64_t{seconds} * kMsPerSec / kStartStepMs + 1;
    // Rounds between two writes: an interval of 1000 ms gives 20, so rounds 0, 20, 40 and so on
    // write. An interval below 50 ms gives 0, and then only round 0 writes; the test for 0 in the
    // loop also keeps the remainder from dividing by zero.
    const uint32_t every = info.respondTimeMs / kStartStepMs;
    const auto begun = Deadline::Clock::now();
    int32_t lastWrite = 0;
    for (uint64_t round = 0; round <= rounds; ++round) {
        if (every == 0 ? round == 0 : round % every == 0) {
            lastWrite = writeRecord(channel, records.login, records.loginSize);
            LOG_D("avClientStart(.): PELX_Session_Write(.loginPack)=%d CH[%d], ret[%d]",
                  static_cast<int32_t>(records.loginSize), info.ChID, lastWrite);
            if (records.login1Size != 0) {
                lastWrite = writeRecord(channel, records.login1, records.login1Size);
                LOG_D("avClientStart(.): PELX_Session_Write(.login1Pack)=%d CH[%d], ret[%d]",
                      static_cast<int32_t>(records.login1Size), info.ChID, lastWrite);
            }
        }
        // Each round ends at a fixed distance from `begun`, not 50 ms after the previous one, so
        // delays do not add up. In round 3, with 160 ms gone, the wait is 200 - 160 = 40 ms.
        const Deadline roundEnd = Deadline::after(begun - Deadline::Clock::now() +
                                                  Millis(static_cast<int64_t>(round + 1) * kStartStepMs));
        // The condition cleans up for itself when it fails, through failConnect, so a non-zero
        // outcome is returned at once and `info` is not touched again.
        const int32_t outcome = waitUnderLock(conn, roundEnd, [&] { return loginOutcome(conn, lastWrite); });
        if (outcome != 0) return outcome;
    }
    return failConnect(conn, AV_ER_TIMEOUT, "AV_ER_TIMEOUT");
}

/// The login is accepted: the connection is connected, with the sender thread on the packet protocol. What
/// the sender reads is settled before it starts.
int32_t completeConnect(AVConn* conn, const AVConnectInConfig* in, AVConnectOutConfig* out) {
    // Runs under the connection lock that avConnect_inner holds. On the older protocol no sender
    // thread starts, and the two-way and synchronous-receive answers stay as the caller
    // initialised them.
    AVInfo_t& info = conn->avInfo;
    LOG_D("avClientStart(.), pAVInfo->m_retResult=%d\n", info.m_retResult.load());
    out->serv_type = info.m_nServType;
    // Read under the lock: once the connection is connected, any thread's stop may release its state.
    out->enable_resend = info.bResend;
    const bool packetProtocol = info.m_bNewAVAPIProtocol != 0;
    if (packetProtocol) {
        info.m_bCli_avLogin = 1;
        if (_check_enable_two_way_streaming(conn)) {
            out->enable_two_way_stream = 1;
        } else {
            conn->enable_two_way_stream = 0;
            LOG_D("avConnect_inner set SID[%d] ChID[%d] enable_two_way_stream = 0", info.m_nSID, info.ChID);
        }
        // FEC and synchronous receiving depend on resend: without it both stay as they were, even
        // when the application asked for synchronous receiving.
        if (info.bResend != 0) {
            info.m_fecEnable = 1;
            if (in->enable_sync_recv_data == 1) out->enable_sync_recv_data = info.enable_sync_recv_data = 1;
        }
    }
    // Set before the sender thread starts, so that the thread finds the connection connected from
    // its first step. If the thread cannot be created, the flag is taken back before failConnect
    // releases the state.
    info.m_isConnected = 1;
    if (packetProtocol && !info.bbrThread.start(threadBBR, conn)) {
        info.m_isConnected = 0;
        return failConnect(conn, kErrCreateThread, "no threadBBR");
    }
    // Registered last, when nothing here can fail any more, so no failure path has a callback to
    // take back.
    PELX_Session_Set_CloseCb_With_Arg(info.m_nSID, info.ChID, avConnChannelCloseCB, kCallerTag, conn);
    return 0;
}

}  // namespace

bool IsSupportDTLS(int32_t protocolVersion) {
    return protocolVersion > kNewestPlainProtocol;
}

// Logs in over a channel whose handshake is done. Field checks and the token's digest come first,
// without the lock; then the state, the read thread and the login rounds follow under it. Returns
// 0 once connected. On an error the connection's state is already released, but the channel is
// left for _avConnect to remove and disconnect.
int32_t avConnect_inner(AVConn* conn, const AVConnectInConfig* in, AVConnectOutConfig* out,
                        uint32_t seconds) {
    IVemroChannel* channel = conn->channelInterface;
    const int32_t SID = channel->ops.GetSID(channel);
    const uint8_t chid = channel->ops.GetChID(channel);
    if (SID < 0) return AV_ER_INVALID_ARG;
    st_SInfoEx session{};
    // The size is filled in before the call, which takes the structure by pointer.
    session.size = sizeof(session);
    if (const int32_t checked = PELX_Session_Check_Ex(SID, &session); checked != 0)
        return pelx::av::sessionFate(checked);
    const int32_t protocol = PELX_Get_Remote_ProtocolVersion(SID);
    const bool overRelay = session.Mode == CONN_MODE_RLY_MODE;
    const size_t width = clientLoginWidth(overRelay, session.PELXVersion, protocol);

    const std::string_view account = in->csz_view_account != nullptr ? in->csz_view_account : "";
    std::string_view secret = in->csz_view_password != nullptr ? in->csz_view_password : "";
    uint8_t digest[kDigestSize] = {};
    uint8_t key[kDigestSize] = {};
    // Wipes both buffers on every return from here on. `secret` may view `key`, which is why the
    // buffers belong to the whole function and not to the token branch: buildLogins reads them
    // much later.
    const ScopeExit forget([&] {
        OPENSSL_cleanse(digest, sizeof digest);
        OPENSSL_cleanse(key, sizeof key);
    });
    // Over a relay the core version decides, and it must lie above the limit: 0x03010900 takes a
    // digest, 0x030108FF does not. On any other path the protocol version decides.
    const bool takesDigest = overRelay ? session.PELXVersion > kDigestRelayCore : IsSupportDTLS(protocol);
    if (in->auth_type == AV_AUTH_TOKEN && takesDigest) {
        // The pointer itself is tested, because `secret` has already turned a null password into
        // an empty one.
        if (in->csz_view_password == nullptr || secret.size() > kTokenMax || account.size() > kIdentityMax) {
            return kErrLoginFieldTooLong;
        }
        if (QOVA3rdSHA256(secret.data(), static_cast<uint32_t>(secret.size()), digest, sizeof(digest)) != 0) {
            return kErrLoginFieldTooLong;
        }
        // From here on the secret is the 32-byte key and no longer the token, so the width check
        // below measures 32 bytes: a token of 900 characters passes wherever the field is at least
        // 33 wide.
        digestKey(digest, key);
        secret = std::string_view(reinterpret_cast<const char*>(key), sizeof key);
    }
    // This type is bound to the kind of session instead of to the field lengths, so over-long
    // fields are not caught here; they show only when buildLogins fails.
    if (in->auth_type == AV_AUTH_ORVILA) {
        if (session.isOrvila != 1) {
            LOG_D("avConnect_inner auth type[%d] isOrvila[%d] AV_ER_INVALID_ARG", in->auth_type,
                  session.isOrvila);
            return AV_ER_INVALID_ARG;
        }
    } else if (secret.size() > width - 1 || account.size() > width - 1) {
        return kErrLoginFieldTooLong;
    }

    // Taken before the stop is checked and the state made, so that no stop can fall between the
    // two, and held until the function returns.
    avConnectionLock(conn);
    const ScopeExit unlock([conn] { avConnectionUnlock(conn); });
    // A stop or exit during the handshake found no state to release; the start must not make one.
    if (startAbandoned(conn, false)) return AV_ER_CLIENT_FORCE_STOPPED;
    // Up to this line an error is returned directly; once the state exists, each failure has to
    // pass through failConnect.
    if (const int32_t made = __initAVConnAVInfo(conn); made != 0) return made;
    AVInfo_t& info = conn->avInfo;
    info.m_nSID = SID;
    info.m_SorC = 0;
    info.ChID = chid;
    info.bResend = in->enable_resend != 0 ? 1 : 0;
    info.m_nMaxSize_ViewAcc = info.m_nMaxSize_ViewPwd = kLoginFieldWidth;
    // The reader has to run before the first login goes out, since it is what stores the answer
    // that loginOutcome waits for.
    if (!startReadThread(conn)) return failConnect(conn, kErrCreateThread, "no avConnReadThread");
    conn->enable_two_way_stream = in->enable_two_way_stream;
    const int32_t on = PELX_Session_Channel_ON(SID, chid);
    LOG_D("avConnect_inner PELX_Session_Channel_ON(%d, %d) ret[%d]", SID, chid, on);
    // Must be set before loginRounds, which derives its writing interval from it. IO control sends
    // get half of it: 1000 ms here gives 500 ms there.
    info.respondTimeMs = static_cast<uint16_t>(pathIntervalMs(SID));
    info.m_IOCtrlSendingTime = info.respondTimeMs / 2;

    LoginRecords records;
    if (!buildLogins(conn, in, width, account, secret, records)) {
        return failConnect(conn, kErrLoginFieldTooLong, "login does not fit");
    }
    const int32_t outcome = loginRounds(conn, records, seconds);
    // The failure was cleaned up where it was found; a second failConnect here would release the
    // state twice.
    if (outcome < 0) return outcome;
    return completeConnect(conn, in, out);
}

// Checks the arguments, runs the handshake and then the login, both out of the one timeout_sec.
// The checks come before the first network step, so a refused argument leaves the channel
// unconnected.
int32_t _avConnect(IVemroAV* av, AVConnectInConfig* in, AVConnectOutConfig* out) {
    AVConn* conn = avConnOf(av);
    const bool orvila = in->auth_type == AV_AUTH_ORVILA;
    const AvSecurityMode mode = conn->securityMode;
    // Only AV_AUTH_ORVILA may leave account or password null; avConnect_inner then logs in with
    // empty strings.
    if (!orvila && (in->csz_view_account == nullptr || in->csz_view_password == nullptr))
        return AV_ER_INVALID_ARG;
    if (mode == AV_SECURITY_DTLS && !orvila) {
        const size_t accountSize = std::strlen(in->csz_view_account);
        const size_t secretSize = std::strlen(in->csz_view_password);
        if (accountSize == 0 || secretSize == 0) {
            LOG_D("_avConnect: Empty account or password.");
            return AV_ER_INVALID_ARG;
        }
        if (accountSize > kDtlsAccountMax) {
            LOG_D("_avConnect: account or identity too long for ssl.");
            return AV_ER_INVALID_ARG;
        }
        if (secretSize > kDtlsSecretMax) {
            LOG_D("_avConnect: password or token longer than MAX_TOKEN_LENGTH.");
            return AV_ER_INVALID_ARG;
        }
    }
    IVemroChannel* channel = conn->channelInterface;
    const int32_t protocol = PELX_Get_Remote_ProtocolVersion(channel->ops.GetSID(channel));
    // A peer without DTLS ends the start when DTLS is demanded, while the automatic mode goes on
    // in plain further down.
    if (mode == AV_SECURITY_DTLS && !IsSupportDTLS(protocol)) return kErrRemoteNoDtls;
    if (startAbandoned(conn, false)) return AV_ER_CLIENT_FORCE_STOPPED;
    if (in->timeout_sec == 0) {
        LOG_D("Invalid timeout value for av connect!");
        return AV_ER_INVALID_ARG;
    }
    channel->ops.SetConnectTimeout(channel, in->timeout_sec);
    conn->auth_type = in->auth_type;
    // The peer's version already rules DTLS out, so no handshake is tried. connectChannel reads
    // conn->channelInterface afresh and thus connects the channel that the swap put in place.
    if (mode == AV_SECURITY_AUTO && !IsSupportDTLS(protocol)) {
        channel->ops.Remove(channel);
        fallBackToPlain(conn);
    }

    const ElapsedSince since;
    if (const int32_t connected = connectChannel(conn, mode); connected != 0) return connected;
    // Read again, because either fall-back may have replaced the channel that the local pointer
    // named.
    channel = conn->channelInterface;
    int32_t result = AV_ER_TIMEOUT;
    // The login gets what the handshake left: 4 of 10 seconds used leave 6. With nothing left the
    // preset time-out stands, and the test also keeps the unsigned subtraction from wrapping.
    if (since.seconds() < in->timeout_sec)
        result = avConnect_inner(conn, in, out, in->timeout_sec - since.seconds());
    if (result != 0) {
        // completeConnect may have filled this in before the sender thread failed to start, so a
        // failed connect takes it back.
        out->enable_resend = 0;
        channel->ops.Remove(channel);
        channel->ops.Disconnect(channel);
        return result;
    }
    // Taken from the connection and not from the requested mode, since a fall-back changes it. The
    // automatic mode that stayed with its channel is reported as DTLS.
    out->security_mode = conn->securityMode != AV_SECURITY_SIMPLE ? AV_SECURITY_DTLS : AV_SECURITY_SIMPLE;
    return 0;
}

// Allocates an index, connects it and returns it as the application's handle, or a negative code.
// `agreement` goes in as what is asked for and comes out as what was agreed; on failure it keeps
// the values it came with.
int32_t avClientStart_inner(const AvClientStartArgs& args, AvClientAgreement& agreement) {
    // Counted until the index is freed or handed out, so that the module's end never drops its owner's
    // reference as well, nor frees the table under it.
    if (!enterCall(nullptr, -1)) return AV_ER_NOT_INITIALIZED;
    const ScopeExit leave([] { avLeaveAPI(nullptr, -1); });
    const int32_t index = _allocAVIndex(args.mode, args.authType, 0, args.SID, args.channel, args.account,
                                        args.password, nullptr, args.cipherSuites, 0);
    if (index < 0) return index;
    AVConnectInConfig in{sizeof(AVConnectInConfig), args.timeoutSec,  args.account,  args.password,
                         agreement.resend,          agreement.twoWay, args.authType, agreement.syncRecv};
    AVConnectOutConfig out{};
    out.cb = sizeof(out);
    IVemroAV* av = nullptr;
    // Without a reference there is nothing to give back, so only the index is freed.
    if (const int32_t referenced = _VemroAvInterfaceReference(index, &av, "avClientStart_inner");
        referenced != 0) {
        _freeAvIndex(index);
        return referenced;
    }
    if (const int32_t connected = av->Connect(av, &in, &out); connected != 0) {
        // The index goes while this call still counts as running, which keeps the module's end waiting.
        _freeAvIndex(index);
        _VemroAvInterfaceDereference(index, "avClientStart_inner");
        return connected;
    }
    // The limit is read at this moment; a later change of the module-wide value does not reach
    // this connection through here.
    const AVClientBufferSize buffer{sizeof(AVClientBufferSize), gMaxClientBufKbSize.load(), 0};
    av->Set(av, AV_SET_CLIENT_BUFFER_SIZE, &buffer, sizeof(buffer));
    // Drops only this call's reference. The index stays allocated, because the application now
    // owns it.
    _VemroAvInterfaceDereference(index, "avClientStart_inner");
    agreement = {out.serv_type, out.enable_resend, out.enable_two_way_stream, out.enable_sync_recv_data,
                 static_cast<AvSecurityMode>(out.security_mode)};
    return index;
}

int32_t avClientStartEx(const AVClientStartInConfig* in, AVClientStartOutConfig* out) {
    // The null tests stand first, since the tests after them read through both pointers. Channel
    // numbers run from 0 to 31.
    if (in == nullptr || out == nullptr || in->cb < kMinStartInSize || out->cb < kMinStartOutSize ||
        in->pelx_channel_id >= kChannels || !isApplicationSecurityMode(in->security_mode)) {
        return AV_ER_INVALID_ARG;
    }
    // The DTLS identity and key are made from these before anything else reads them.
    if (in->account_or_identity == nullptr || in->password_or_token == nullptr) return AV_ER_INVALID_ARG;
    LOG_D("[avClientStartEx] call avClientStart_inner");
    const AvClientStartArgs args{static_cast<int32_t>(in->pelx_session_id),
                                 in->pelx_channel_id,
                                 in->timeout_sec,
                                 in->account_or_identity,
                                 in->password_or_token,
                                 in->security_mode,
                                 in->auth_type,
                                 in->dtls_cipher_suites};
    // Two-way streaming is always asked for here; the answer tells whether it was granted. The
    // server type and the mode are only starting values that a successful start overwrites.
    AvClientAgreement agreement{0, in->resend, AV_CLIENT_ENABLE_TWO_WAY_STREAM, in->sync_recv_data,
                                AV_SECURITY_SIMPLE};
    const int32_t index = avClientStart_inner(args, agreement);
    // Written on failure too, where the fields then repeat what was asked for; only a non-negative
    // index makes them the agreed values.
    out->server_type = agreement.serverType;
    out->resend = agreement.resend;
    out->two_way_streaming = static_cast<int32_t>(agreement.twoWay);
    out->sync_recv_data = agreement.syncRecv;
    out->security_mode = agreement.mode;
    LOG_D("[avClientStartEx] SID[%d] CH[%d] ret[%d]", static_cast<int32_t>(in->pelx_session_id),
          in->pelx_channel_id, index);
    return index;
}

namespace {

// Common body of the two older starts: plain channel, password login, neither two-way streaming
// nor synchronous receiving. A null account or password becomes an empty string, which _avConnect
// accepts in plain mode, whereas avClientStartEx refuses null. `resend` goes in as the wish and
// comes out as the agreement, or unchanged on failure.
int32_t plainStart(int32_t SID, const char* account, const char* password, uint32_t timeoutSec,
                   uint32_t* servType, uint8_t ChID, int32_t& resend) {
    const AvClientStartArgs args{SID,
                                 ChID,
                                 timeoutSec,
                                 account != nullptr ? account : "",
                                 password != nullptr ? password : "",
                                 AV_SECURITY_SIMPLE,
                                 AV_AUTH_PASSWORD,
                                 nullptr};
    AvClientAgreement agreement{0, resend, 0, 0, AV_SECURITY_SIMPLE};
    const int32_t index = avClientStart_inner(args, agreement);
    if (servType != nullptr) *servType = agreement.serverType;
    resend = agreement.resend;
    return index;
}

}  // namespace

// Starts without resend, so only the login record goes out and completeConnect leaves FEC off.
int32_t avClientStart(int32_t nSID, const char* viewAcc, const char* viewPwd, uint32_t timeout_sec,
                      uint32_t* pserv_type, uint8_t ChID) {
    LOG_D("avClientStart(.) SID[%d] CH[%d], call avClientStart_inner, disable resend", nSID, ChID);
    int32_t resend = 0;
    const int32_t index = plainStart(nSID, viewAcc, viewPwd, timeout_sec, pserv_type, ChID, resend);
    LOG_D("avClientStart(.), ret[%d]", index);
    return index;
}

// Asks for resend through the caller's own variable, which is why null is refused. After a
// successful start it holds what the connection ended up with; after a failed one it still holds
// the 1 that was asked for.
int32_t avClientStart2(int32_t nSID, const char* viewAcc, const char* viewPwd, uint32_t timeout_sec,
                       uint32_t* pserv_type, uint8_t ChID, int32_t* pnResend) {
    if (pnResend == nullptr) return AV_ER_INVALID_ARG;
    LOG_D("avClientStart2(.), call avClientStart_inner, enable resend");
    *pnResend = 1;
    const int32_t index = plainStart(nSID, viewAcc, viewPwd, timeout_sec, pserv_type, ChID, *pnResend);
    LOG_D("avClientStart2(.), ret[%d]", index);
    return index;
}
