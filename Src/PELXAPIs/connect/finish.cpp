#include "connect/finish.h"

#include "connect/connect_reports.h"
#include "connect/tcp_path.h"
#include "core/core_log.h"
#include "handshake/knock_senders.h"
#include "servers/master_tcp.h"
#include "session/send_path.h"
#include "session/session_send.h"
#include "session/session_table.h"

using namespace pelx;

namespace {

constexpr TaskPlan kKnockAgain{.type = SESSION_TASK_KNOCK_R, .periodMs = 500, .lifetimeMs = 5000};

}  // namespace

TaskVerdict SendKnockRWhenDeviceNotResponseCB(SESSION_INFO& session, Tick tick) {
    ConnectionRef connection;
    pelx_ip_addr device;
    if (tick.last || session.bGotResposeOfRemote || !isDirect(_GetSendPath(session, connection, device)))
        return TaskVerdict::kDone;

    LOG_D("[SendKnockRRWhenDeviceNotResponseCB] RandomID[%u] ip %s", session.sClientRandomID.nRandomID,
          AddressText(device).c_str());
    _PELX_Send_Knock_R(connection, device, Knocker::of(session, session.nRemoteProtocolVersion));
    return TaskVerdict::kGoOn;
}

void AddSendKnockRWhenDeviceNotResponseTask(SESSION_INFO& session) {
    LOG_D("Add Knock RR task!");
    // The session is connected either way.
    static_cast<void>(startSessionTask<SendKnockRWhenDeviceNotResponseCB>(session, kKnockAgain));
}

int32_t pelx::finishConnect(SESSION_INFO& session) {
    const int32_t sid = FindSID_BySessionInfo(session);
    SendConnectSuccess(session);
    SessionTaskCleanNodesWithType(session.sTaskList, SESSION_TASK_UDP_PRECONNECT);
    SessionTaskCleanNodesWithType(session.sTaskList, SESSION_TASK_TCP_CONNECT);
    CloseAllTcpMasterConnections(session);
    CloseUnusedTcpServerConnections(session);

    if (session.Mode != CONN_MODE_RLY_MODE) {
        LOG_D("[PELX_Connect_UDP] SID[%d] bGotResposeOfRemote %u Remote ver %X ", sid,
              session.bGotResposeOfRemote, session.PELXVersion);
        if (!session.bGotResposeOfRemote) AddSendKnockRWhenDeviceNotResponseTask(session);
    }
    if (session.eTCPConnectState == TCP_RELAY_CONN_SUCCESS) {
        LOG_D("  [PELX_Connect_UDP] TCP relay success!");
    } else if (session.eUDPRelayConnectState == UDP_RELAY_CONN_SUCCESS) {
        LOG_D("  [PELX_Connect_UDP] UDP relay success!");
    }
    LOG_D("  [PELX_Connect_UDP] return value %d", sid);
    return sid;
}

int32_t pelx::abandonConnect(SESSION_INFO& session, int32_t code) {
    SendConnectResult(session, code, kReportNoMode, nullptr, !session.bGotUDPPacket);
    _ReleaseSession(session);
    return code;
}
