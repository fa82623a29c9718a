// The agent's login at the tunnel server, and the session-information callback that the application sets
// for it. On the session's thread, or on the thread that calls the server's listen; the setter on any.
#include "server/login.h"

#include <atomic>
#include <cstring>
#include <optional>

#include "allocation.h"
#include "module/state.h"
#include "module/tunnel_log.h"
#include "pelx/core/session.h"
#include "pelx/rdt.h"

namespace pelx::tunnel {
namespace {

constexpr int32_t kLoginTimeoutMs = 90000;

Registration<SessionInfoCallback> gSessionInfo;

/// Reads exactly `size` bytes before the deadline: 0 or a stream code. Counted in on the session's stream,
/// which a stop ends once the read has seen its mark; not across the application's callback.
int32_t readLogin(StreamGate& stream, uint8_t* buffer, size_t size, Deadline deadline) {
    const StreamUse use(stream);
    if (!use) return RDT_ER_LOCAL_ABORT;
    const int32_t rdtId = use.id();
    const int32_t read = readWhole(rdtId, mutableBytesAt(buffer, size), deadline, kReadStep,
                                   [&stream] { return stream.ended() ? RDT_ER_LOCAL_ABORT : 0; });
    if (read == RDT_ER_TIMEOUT) LOG_E("RDT_Read error RDT_ER_TIMEOUT, RDT_ID[%d] ,return", rdtId);
    return read;
}

void fillInfo(sP2PTunnelSessionInfoEx& out, int32_t sid, const st_SInfoEx& session, int32_t version) {
    out.nSID = sid;
    out.nMode = session.Mode;
    out.nNatType = session.RemoteNatType;
    copyText(out.szRemoteIP, textOf(session.RemoteIP));
    out.nRemotePort = session.RemotePort;
    out.nVersion = static_cast<uint32_t>(version);
}

/// What the application says of the login: 0 passes, negative rejects. The callback that only sees sessions
/// never stands in for the one that checks them: where both are set, both run.
int32_t askApplication(int32_t sid, const st_SInfoEx& session, Bytes body) {
    const ServerStartCallbacks start = gTunnelAuthInfo.start.get();
    const SessionInfoCallback info = gSessionInfo.get();
    const std::optional<LoginAuth> login = parseLoginAuth(body);
    if (start.TunnelServerSessionInfoCB != nullptr && !body.empty()) {
        sP2PTunnelSessionInfoEx record{};
        fillInfo(record, sid, session, login ? login->version : 0);
        start.TunnelServerSessionInfoCB(&record, start.TunnelServerStartCBInfo);
    }
    if (info.gpfxSessionInfoCB == nullptr) return 0;
    // A callback that checks logins never passes one it could not see whole.
    if (!login) return TUNNEL_ER_LOGIN_REJECTED;
    sP2PTunnelSessionInfoEx base{};
    fillInfo(base, sid, session, login->version);
    sP2PTunnelSessionInfo record{};
    std::memcpy(&record, &base, sizeof(base));
    record.nAuthDataLen = static_cast<int32_t>(login->authData.size());
    Block<char> copy = makeBlock<char>(login->authData.size());
    if (copy != nullptr && !login->authData.empty()) {
        std::memcpy(copy.get(), login->authData.data(), login->authData.size());
        record.pAuthData = copy.get();
    }
    return info.gpfxSessionInfoCB(&record, info.gpServerUserData);
}

}  // namespace

int32_t login(int32_t sid, int32_t rdtId) {
    const Deadline deadline = Deadline::afterMs(kLoginTimeoutMs);
    uint8_t headBytes[sizeof(P2PTunnel_Header)];
    int32_t read = readLogin(gP2PTunnelHandler[sid].stream, headBytes, sizeof(headBytes), deadline);
    if (read < 0) return Translate_RDT_Error_Code(read);
    const P2PTunnel_Header header = parseHeader(Bytes(headBytes));
    if (header.dataType != TUNNEL_CMD_LOGIN_AUTH || header.dataLength > sizeof(sP2PTunnelAuthData)) {
        LOG_E("SID[%d] invalid client", sid);
        return TUNNEL_ER_UNEXPECTED_MESSAGE;
    }
    uint8_t body[sizeof(sP2PTunnelAuthData)];
    read = readLogin(gP2PTunnelHandler[sid].stream, body, header.dataLength, deadline);
    if (read < 0) return Translate_RDT_Error_Code(read);
    st_SInfoEx session{};
    session.size = sizeof(session);
    const int32_t check = PELX_Session_Check_Ex(sid, &session);
    if (check < 0) return Translate_PELX_Error_Code(check);

    const int32_t verdict = askApplication(sid, session, Bytes(body, header.dataLength));
    st_LoginRespInfo3 answer{};
    answer.result = verdict;
    answer.enablePortVerify = gTunnelAuthInfo.portVerify.get().TunnelPortVerifyCB != nullptr ? 1 : 0;
    answer.enableProxy = gbFlagTunnelIsLanDirect;
    answer.enableServiceVerify = gTunnelAuthInfo.serviceVerify.get().TunnelServiceVerifyCB != nullptr ? 1 : 0;
    const bool pass = verdict >= 0;
    if (pass) {
        LOG_I(
            "[%s] send TUNNEL_CMD_LOGIN_PASS SID[%d] RDT_ID[%d] port_verify[%d] enable_proxy[%d] "
            "service_verify[%d]",
            __func__, sid, rdtId, answer.enablePortVerify, answer.enableProxy, answer.enableServiceVerify);
    } else {
        LOG_I("[%s] send TUNNEL_CMD_LOGIN_REJECT SID[%d] RDT_ID[%d]", __func__, sid, rdtId);
    }
    if (const StreamUse use(gP2PTunnelHandler[sid].stream); use) {
        writeMessage(use.id(), pass ? TUNNEL_CMD_LOGIN_PASS : TUNNEL_CMD_LOGIN_REJECT, 0, bytesOf(answer));
        RDT_Flush(use.id());
    }
    return pass ? 0 : TUNNEL_ER_LOGIN_REJECTED;
}

}  // namespace pelx::tunnel

using namespace pelx::tunnel;

int32_t P2PTunnelServer_GetSessionInfo(tunnelSessionInfoCB callback, void* arg) {
    gSessionInfo.set({callback, arg});
    return TUNNEL_ER_NoERROR;
}
