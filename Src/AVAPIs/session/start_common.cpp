// What the server and client starts share: code translation, the path's interval and the wait for the
// read thread's news. The application's thread, inside a start.
#include "module/av_module.h"
#include "pelx/core/session.h"
#include "pelx/schl.h"
#include "session/start_config.h"

namespace pelx::av {

namespace {

constexpr uint32_t kDirectIntervalMs = 100;
constexpr uint32_t kRelayIntervalMs = 400;
constexpr uint32_t kLanIntervalMs = 50;

}  // namespace

int32_t avHandshakeCode(int32_t code) {
    switch (code) {
        case PELX_ER_TIMEOUT:
        case PELX_sCHL_ERROR_HANDSHAKE_TIMEOUT:
            return AV_ER_TIMEOUT;
        case PELX_sCHL_ERROR_RECV_SIMPLE_DATA:
            return kErrRemoteNoDtls;
        case PELX_sCHL_ERROR_WRONG_PWD:
            return kErrDtlsWrongKey;
        case PELX_sCHL_ERROR_AUTH_FAIL:
            return kErrDtlsUnknownIdentity;
        default: {
            const int32_t session = pelx::av::sessionFate(code);
            return session != code ? session : avErrorCodeCheck(code);
        }
    }
}

uint32_t pathIntervalMs(int32_t SID) {
    st_SInfoEx session{};
    session.size = sizeof(session);
    if (PELX_Session_Check_Ex(SID, &session) != 0) return kDirectIntervalMs;
    switch (session.Mode) {
        case CONN_MODE_RLY_MODE:
            return kRelayIntervalMs;
        case CONN_MODE_LAN_MODE:
            return kLanIntervalMs;
        default:
            return kDirectIntervalMs;
    }
}

bool startAbandoned(const AVConn* conn, bool server) {
    const AVInfo_t& info = conn->avInfo;
    if (info.ePELXChannelStatus.load() != PELX_CHANNEL_OK) return true;
    if (server) return info.bForceExitServer.load() != 0 || info.force_stop_server.load() != 0;
    return info.bForceExitClient.load() != 0 || info.force_stop_client.load() != 0;
}

}  // namespace pelx::av
