// The server's check of a login and its answer, and the two-way decision of both starts. The read thread
// runs the check under the connection lock; a start that waits for it reads what it settled.
#include "session/login_check.h"

#include <openssl/crypto.h>

#include <cstring>

#include "congestion/link_estimates.h"
#include "fifo/packet_fifo.h"
#include "message/login.h"
#include "pelx/core/session.h"
#include "pelx/crypto.h"
#include "qova_log.h"

namespace {

using namespace pelx;
using namespace pelx::av;

constexpr LogSource kLog{MODULE_AV, "AV"};

constexpr uint32_t kPasswordRoom = 257;
constexpr uint32_t kTokenRoom = 1025;
constexpr size_t kDigestSize = 32;
/// Logins of older heads carry no serial and are checked each time they come.
constexpr uint16_t kSerialLoginVersion = 4;
/// A login above this version answered with OPCODE_AV_LOGIN_1_RESP settles on the packet protocol.
constexpr uint16_t kPacketProtocolLogin = 8;

// Peers whose two-way byte is read as flags, one for each side, rather than as on and off.
constexpr int32_t kTwoWayFlagsProtocol = 22;
constexpr uint16_t kTwoWayFlagsHead = 9;
constexpr uint32_t kTwoWayFlagsFrom = 0x03030200;
constexpr uint32_t kTwoWayFlagsUntil = 0x04000000;
constexpr uint32_t kTwoWayFlagsAgainFrom = 0x04010000;

Mutex gLookupsLock;
ServerLookups* gLookups = nullptr;

/// A copy of the start's callbacks, so that none is used after its start has ended.
ServerLookups lookupsOf(IVemroAV* av) {
    const Lock lock(gLookupsLock);
    for (const ServerLookups* node = gLookups; node != nullptr; node = node->next) {
        if (node->av == av) return *node;
    }
    return {};
}

/// The secret that the application wrote, when it is terminated within its buffer.
bool terminatedWithin(const char* buffer, uint32_t room) {
    return std::memchr(buffer, 0, room) != nullptr;
}

/// The token's digest as the login carries it, in its key form.
bool tokenDigest(const char* token, uint8_t (&key)[kDigestSize]) {
    uint8_t digest[kDigestSize];
    const ScopeExit forget([&digest] { OPENSSL_cleanse(digest, sizeof digest); });
    if (QOVA3rdSHA256(token, static_cast<uint32_t>(std::strlen(token)), digest, sizeof(digest)) != 0)
        return false;
    digestKey(digest, key);
    return true;
}

/// Whether the client's field, at least kLoginFieldWide bytes, holds the password text, compared without
/// telling by its time how much of it matched.
bool samePassword(const char* expected, const char* field) {
    const size_t length = std::strlen(expected);
    return strnlen(field, kLoginFieldWide) == length && CRYPTO_memcmp(expected, field, length) == 0;
}

bool storeAccount(AVConn* thiz, const char* account) {
    const size_t size = std::strlen(account) + 1;
    auto* copy = static_cast<char*>(allocate(size));
    if (copy == nullptr) {
        LOG_E("account_or_identity: qova_platform_malloc fail!!");
        return false;
    }
    std::memcpy(copy, account, size);
    qova_platform_free(thiz->account_or_identity);
    thiz->account_or_identity = copy;
    return true;
}

uint8_t _AvDoAuthCheck(AVConn* thiz, const LoginRequest& login) {
    switch (thiz->securityMode) {
        case AV_SECURITY_DTLS:
        case AV_SECURITY_AUTO:
            return 1;  // the handshake has checked the key already
        case AV_SECURITY_SIMPLE:
            return static_cast<uint8_t>(ServerExAuthCheck(thiz, login.account, login.secret));
        default:
            if (thiz->securityMode != AV_SECURITY_LEGACY || thiz->serverAuthFn == nullptr) return 0;
            return thiz->serverAuthFn(&thiz->avInterface.av, login.account, login.secret) > 0 ? 1 : 0;
    }
}

/// Takes what a login settles: field width, resend, the peer's abilities, auth type and two-way flag.
void takeLogin(AVConn* thiz, const LoginRequest& login, size_t width) {
    AVInfo_t& info = thiz->avInfo;
    info.m_nMaxSize_ViewAcc = info.m_nMaxSize_ViewPwd = static_cast<uint32_t>(width);
    if (!login.resend) info.bResend = 0;  // resend only when both sides want it
    if (login.hasAbility) {
        info.m_opRemoteAbility = login.ability;
    } else {
        GetOpCodeSupportVer1(&info.m_opRemoteAbility);
    }
    thiz->auth_type = login.authType;
    thiz->remote_enable_two_way_stream = login.twoWay;
    LOG_D("OPCODE_AV_LOGIN SID[%d] ChID[%d] auth_type[%d], remote_enable_two_way_stream[%d]", info.m_nSID,
          info.ChID, login.authType, login.twoWay);
    if (login.reliableResend) info.bSupportReliableResend = 1;
    if (login.audioWithVideo) info.bSendAudioWithVideo = 1;
    LOG_D("[_doServAVCtrl] protoHead.ver[0x%x] bSendAudioWithVideo[%d]", login.head.ver,
          info.bSendAudioWithVideo);
}

enum class LoginTurn : uint8_t { check, repeat, drop };

/// Whether a login is to be checked, answered with what an earlier one settled, or dropped.
LoginTurn turnOf(const AVConn* thiz, const LoginRequest& login) {
    const AVInfo_t& info = thiz->avInfo;
    const bool accepted = info.m_bCli_avLogin != 0;
    if (login.head.ver < kSerialLoginVersion) return accepted ? LoginTurn::repeat : LoginTurn::check;
    if (info.bLoginSerialChecked && login.head.nSerialNo == info.nCurrentLoginSerialNo)
        return LoginTurn::repeat;
    // A refused client may start again with the right password; its new login has a new serial. Once a
    // login is accepted, one of the old head without a serial included, nothing after it is checked.
    if (!accepted) return LoginTurn::check;
    LOG_D("OPCODE_AV_LOGIN: Not the same login, current=%d received=%d",
          static_cast<int32_t>(info.nCurrentLoginSerialNo), static_cast<int32_t>(login.head.nSerialNo));
    return LoginTurn::drop;
}

int32_t sendAnswer(AVConn* thiz, Bytes answer) {
    AVInfo_t& info = thiz->avInfo;
    // Only the packet protocol has a sender thread to drain the queue; on the frame protocol an answer
    // queued there would wait for ever, and a peer that repeats its login would pile them up.
    if (!isAVConnConnected(thiz) || info.m_bNewAVAPIProtocol == 0 ||
        info.m_pSBlockFIFOStaticticLoginAck == nullptr) {
        IVemroChannel* channel = thiz->channelInterface;
        return channel->ops.Write(channel, reinterpret_cast<const char*>(answer.data()),
                                  static_cast<int32_t>(answer.size()));
    }
    // Once connected the sender thread owns the channel's order, so the answer waits in its queue.
    return queueAnswer(info.m_pSBlockFIFOStaticticLoginAck, answer) ? 0 : -1;
}

}  // namespace

int32_t _avProcessLoginPacket(AVConn* thiz, const uint8_t* datagram, int32_t size, uint16_t opCode) {
    return processLogin(thiz, datagram, size, opCode, LoginPath::packet);
}

int32_t pelx::av::processLogin(AVConn* thiz, const uint8_t* datagram, int32_t size, uint16_t opCode,
                               LoginPath path) {
    AVInfo_t& info = thiz->avInfo;
    const Bytes bytes(datagram, size > 0 ? static_cast<size_t>(size) : 0);
    AVPacketHead head{};
    ByteReader reader(bytes);
    if (!readPacketHead(reader, head)) return -1;
    if (opCode != OPCODE_AV_LOGIN && (path == LoginPath::frame || opCode != OPCODE_AV_LOGIN_1)) {
        LOG_D("Unknown login packet[%d]\n", opCode);
        return -1;
    }
    const std::optional<AV_OP_CODE> answerCode = loginAnswerCode(path, head);
    if (!answerCode) return -1;

    const int32_t status = PELX_Check_Session_Status(info.m_nSID);
    if (status < 0) return status;

    size_t width = info.m_nMaxSize_ViewAcc;
    LoginRequest login;
    const LoginRead read = readLogin(bytes, path, width, login);
    if (read == LoginRead::dropped) return -1;
    if (path == LoginPath::frame) {
        LOG_D("OPCODE_AV_LOGIN [%d], av_server RESEND[%d]", static_cast<int32_t>(login.head.nSerialNo),
              login.resend ? 1 : 0);
    } else {
        LOG_D("OPCODE_AV_LOGIN SID[%d] ChID[%d] [%d], av_server RESEND[%d]\n", info.m_nSID, info.ChID,
              static_cast<int32_t>(login.head.nSerialNo), login.resend ? 1 : 0);
    }

    switch (turnOf(thiz, login)) {
        case LoginTurn::drop:
            return -1;
        case LoginTurn::repeat:
            break;
        case LoginTurn::check:
            takeLogin(thiz, login, width);
            info.m_bCli_avLogin = read == LoginRead::accepted ? _AvDoAuthCheck(thiz, login) : 0;
            if (login.head.ver >= kSerialLoginVersion) {
                info.nCurrentLoginSerialNo = login.head.nSerialNo;
                info.bLoginSerialChecked = true;
            }
            if (info.m_bCli_avLogin != 0 && *answerCode == OPCODE_AV_LOGIN_1_RESP &&
                login.head.ver > kPacketProtocolLogin) {
                info.m_bNewAVAPIProtocol = 1;
                LOG_D("======OPCODE_AV_LOGIN SID[%d], ChID[%d], set m_bNewAVAPIProtocol[%d]", info.m_nSID,
                      info.ChID, info.m_bNewAVAPIProtocol);
            }
            break;
    }

    st_SInfoEx session{};
    session.size = sizeof(session);
    PELX_Session_Check_Ex(info.m_nSID, &session);
    LoginAnswerFields fields;
    fields.opCode = *answerCode;
    fields.serverType = info.m_nServType;
    fields.result = info.m_bCli_avLogin != 0 ? kLoginAccepted : kLoginRefused;
    fields.resend = info.bResend != 0;
    fields.ability = info.m_opMyAbility;
    fields.path = path;
    fields.twoWay = answerTwoWayByte(session.PELXVersion, thiz->enable_two_way_stream);
    uint8_t answer[sizeof(AVPacketHead) + 64];
    const size_t answerSize = writeLoginAnswer(answer, login.head, fields);
    if (answerSize == 0) return -1;
    const int32_t written = sendAnswer(thiz, Bytes(answer, answerSize));
    if (path == LoginPath::frame) {
        LOG_D("======OPCODE_AV_LOGIN, SID=%d ChID=%d resp,nRetWrite=%d,avLogin=%d\n", info.m_nSID, info.ChID,
              written, info.m_bCli_avLogin);
    } else {
        LOG_D("======OPCODE_AV_LOGIN, SID=%d, ChID=%d, resp,nRetWrite=%d,avLogin=%d\n", info.m_nSID,
              info.ChID, written, info.m_bCli_avLogin);
    }
    return written;
}

int32_t ServerExAuthCheck(AVConn* thiz, const char* account, const char* clientPassword) {
    IVemroAV* av = &thiz->avInterface.av;
    char expected[kTokenRoom] = {};
    const ScopeExit forget([&expected] { OPENSSL_cleanse(expected, sizeof expected); });
    bool matches = false;
    switch (thiz->auth_type) {
        case AV_AUTH_ORVILA: {
            st_SInfoEx session{};
            session.size = sizeof(session);
            return PELX_Session_Check_Ex(thiz->avInfo.m_nSID, &session) == 0 && session.isOrvila == 1 ? 1 : 0;
        }
        case AV_AUTH_TOKEN: {
            if (thiz->serverTokenAuthFn == nullptr) return 0;
            char token[kTokenRoom] = {};
            const int32_t found = thiz->serverTokenAuthFn(av, account, token, kTokenRoom);
            if (!terminatedWithin(token, kTokenRoom)) {
                LOG_E("ServerExAuthCheck: CIRTICAL!! MEMORY OVERWRITE!!");
                return 0;
            }
            const bool allowed = found == 0 && (token[0] != 0 || thiz->accept_empty_password == 1);
            uint8_t key[kDigestSize];
            if (!allowed || !tokenDigest(token, key)) return 0;
            // Both as 32 bytes: as texts, a digest that begins with a zero byte equals an empty field.
            matches = CRYPTO_memcmp(key, clientPassword, sizeof key) == 0;
            OPENSSL_cleanse(token, sizeof token);
            OPENSSL_cleanse(key, sizeof key);
            break;
        }
        case AV_AUTH_PASSWORD: {
            if (thiz->serverPasswordAuthFn == nullptr) return 0;
            const int32_t found = thiz->serverPasswordAuthFn(av, account, expected, kPasswordRoom);
            if (!terminatedWithin(expected, kPasswordRoom)) {
                LOG_E("ServerExAuthCheck: CIRTICAL!! serverPasswordAuthFn MEMORY OVERWRITE!!");
                return 0;
            }
            if (found != 0 || (expected[0] == 0 && thiz->accept_empty_password != 1)) return 0;
            matches = samePassword(expected, clientPassword);
            break;
        }
        default:
            return 0;
    }
    if (!matches) return 0;
    return storeAccount(thiz, account) ? 1 : 0;
}

int32_t IVemroAuthCallBackFn(IVemroAV* av, const char* account, const char* password) {
    const ServerLookups lookups = lookupsOf(av);
    return lookups.legacy != nullptr ? lookups.legacy(account, password) : 0;
}

int32_t IVemroPasswordAuthCallBackFn(IVemroAV* av, const char* account, char* password, uint32_t size) {
    const ServerLookups lookups = lookupsOf(av);
    return lookups.password != nullptr ? lookups.password(account, password, size) : -1;
}

int32_t IVemroTokenAuthCallBackFn(IVemroAV* av, const char* identity, char* token, uint32_t size) {
    const ServerLookups lookups = lookupsOf(av);
    return lookups.token != nullptr ? lookups.token(identity, token, size) : -1;
}

bool _local_enable_two_way(AVConn* thiz) {
    avConnectionLock(thiz);
    const bool enabled = thiz->enable_two_way_stream != 0;
    avConnectionUnlock(thiz);
    return enabled;
}

bool _remote_enable_two_way(AVConn* thiz) {
    avConnectionLock(thiz);
    const ScopeExit unlock([thiz] { avConnectionUnlock(thiz); });
    const AVInfo_t& info = thiz->avInfo;
    st_SInfoEx session{};
    session.size = sizeof(session);
    if (PELX_Session_Check_Ex(info.m_nSID, &session) != 0) return false;
    const uint32_t core = session.PELXVersion;
    const bool readsFlags =
        PELX_Get_Remote_ProtocolVersion(info.m_nSID) > kTwoWayFlagsProtocol &&
        info.remote_version > kTwoWayFlagsHead &&
        ((core >= kTwoWayFlagsFrom && core < kTwoWayFlagsUntil) || core >= kTwoWayFlagsAgainFrom);
    if (!readsFlags) return thiz->remote_enable_two_way_stream != 0;
    const uint32_t needed =
        info.m_SorC == 1 ? AV_CLIENT_ENABLE_TWO_WAY_STREAM : AV_SERVER_ENABLE_TWO_WAY_STREAM;
    return (thiz->remote_enable_two_way_stream & needed) != 0;
}

bool _check_enable_two_way_streaming(AVConn* thiz) {
    avConnectionLock(thiz);
    const ScopeExit unlock([thiz] { avConnectionUnlock(thiz); });
    LOG_D("SID[%d] ChID[%d] enable_two_way_stream local[%d] remote[%d]", thiz->avInfo.m_nSID,
          thiz->avInfo.ChID, static_cast<int32_t>(thiz->enable_two_way_stream),
          static_cast<int32_t>(thiz->remote_enable_two_way_stream));
    return _local_enable_two_way(thiz) && _remote_enable_two_way(thiz);
}

namespace pelx::av {

ServerLookupsScope::ServerLookupsScope(ServerLookups& lookups) : lookups_(lookups) {
    const Lock lock(gLookupsLock);
    lookups_.next = gLookups;
    gLookups = &lookups_;
}

ServerLookupsScope::~ServerLookupsScope() {
    const Lock lock(gLookupsLock);
    for (ServerLookups** link = &gLookups; *link != nullptr; link = &(*link)->next) {
        if (*link == &lookups_) {
            *link = lookups_.next;
            return;
        }
    }
}

}  // namespace pelx::av
