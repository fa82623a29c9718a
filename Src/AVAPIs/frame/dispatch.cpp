// Where the read thread hands a frame-protocol datagram, and what the frame protocol's calls share: the
// session checks, the pause with the connection lock let go, the send interval. The read thread and the
// application's threads, under the connection lock.
#include "frame/frame_protocol.h"

#include "pelx/core/session.h"
#include "session/start_config.h"

namespace pelx::av::frame {

namespace {

/// A server has accepted a login once its check said so; a client once an accepting answer came.
bool loginAccepted(const AVConn* conn) {
    const AVInfo_t& info = conn->avInfo;
    if (info.m_SorC == 1) return info.m_bCli_avLogin != 0;
    return info.m_retResult.load() == 0;
}

bool isLoginMessage(const AVConn* conn, const AVPacketHead& head) {
    if (conn->avInfo.m_SorC == 1) return head.opCode == OPCODE_AV_LOGIN;
    return head.opCode == OPCODE_AV_LOGIN_RESP || head.opCode == OPCODE_AV_LOGIN_RESP_SERVER_ABILITY;
}

}  // namespace

int32_t dispatchFrame(AVConn* conn, Bytes datagram, bool control) {
    FrameDatagram d;
    if (!readFrameDatagram(datagram, d)) return 0;
    const bool login = control && isLoginMessage(conn, d.head);
    if (!login && !loginAccepted(conn)) return 0;  // nothing but a login counts before one is accepted
    if (conn->avInfo.m_SorC == 1) return control ? _avServerCtrlHandler(conn, d) : 0;
    return control ? _avClientCtrlHandler(conn, d) : _avClientDataHandler(conn, d);
}

bool stoppedMeanwhile(const AVConn* conn) {
    return !isAVConnConnected(conn) || !conn->avInfo.m_bInfoReady || CheckAvConnForceStoped(conn) != 0 ||
           conn->avInfo.force_stop_server != 0 || conn->avInfo.force_stop_client != 0 ||
           _checkAVConnAVClientStoped(conn) != 0;
}

bool pauseUnlocked(AVConn* conn, uint32_t ms) {
    const Deadline end = Deadline::afterMs(ms);
    while (!end.passed()) {
        const uint32_t seen = conn->sendWaiters.notices();
        if (stoppedMeanwhile(conn)) return false;
        waitInState(conn, conn->sendWaiters, seen, end);
    }
    return !stoppedMeanwhile(conn);
}

uint32_t sendIntervalMs(const AVConn* conn) {
    return pathIntervalMs(conn->avInfo.m_nSID);
}

void count(AVConn* conn, uint32_t event, uint32_t value) {
    _avCalu(conn, event, value);
}

}  // namespace pelx::av::frame
