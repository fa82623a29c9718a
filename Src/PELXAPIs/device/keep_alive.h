// The tasks that keep a logged-in device registered, and its TCP connection to a P2P server. The tasks run on
// the task thread; the login call creates them, and the stop of the core deletes them.
#pragma once

#include "qova_taskmng.h"
#include "servers/server_lists.h"
#include "session/session_record.h"

PELX_BEGIN_EXPORTS

/// Every 40 s: a register or register-alive to each server, the statistics of their answers, and the moves
/// between UDP and TCP and to a new local port.
int32_t SendDeviceLoginCB(qova_task_t task, uint32_t periodMs, uint16_t priority, void* arg, bool lastRun);

/// Every 1 s for 6 s: full registers to the servers that asked for one.
int32_t _NotifyDeviceRegisterTask(qova_task_t task, uint32_t periodMs, uint16_t priority, void* arg,
                                  bool lastRun);

/// Every 10 s: the datagram that keeps the NAT's mapping open.
int32_t SendKeepNATCB(qova_task_t task, uint32_t periodMs, uint16_t priority, void* arg, bool lastRun);

/// Every 9 to 15 hours: asks the masters for the device's server list again.
int32_t updateVPGServerListDailyRoutine(qova_task_t task, uint32_t periodMs, uint16_t priority, void* arg,
                                        bool lastRun);

/// Guarded by gTaskLock, like the handles of login_tasks.h.
extern qova_task_t gNotifyDeviceRegisterTask;

/// Makes gRelayTcpConn by racing a TCP connection to every server of the session's list. With bBlockingWait
/// it returns once one has been made or all have failed; with bReconnectIfAllFailed a failed round is tried
/// again minutes later. 0, or PELX_ER_FAIL. Not to be called with a core lock held.
int32_t PELX_TCPConnectToServer(SESSION_INFO& session, bool bBlockingWait, bool bReconnectIfAllFailed);

/// Forgets gRelayTcpConn and destroys it, if there is one. Not to be called with a core lock held.
void DeviceCloseServerTCPConnection();

/// Moves login to TCP once a round of connections to the servers has one. It does not wait, so the other
/// tasks go on meanwhile. 0 when the round started, or the link was there and login moved at once.
int32_t SwitchToTcpLogin();

/// The outcomes of one attempt of a round, and the end of the link; on the receive thread.
void PELX_TCPConnectToServerSetupSuccCB(TConnection* connection, void* userData);
void PELX_TCPConnectToServerSetupFailCB(TConnection* connection, connErr_t error, void* userData);
void PELX_TCPConnectServerError(TConnection* connection, connErr_t error, void* userData);

/// Books a register-alive sent to a server, under gVPGServerListLock. True when the ten before it were all
/// answered: UDP then works well enough to give up the TCP connection.
bool updateP2PServerUdpRegisterAliveStatistics(VPG_SERVER_INFO& server, uint32_t timestamp);
/// For an index found under a hold of gVPGServerListLock that the caller still has.
void resetAllP2PServerUdpRegisterAliveStatistics(int32_t listIndex);

/// The 4 bytes that keep the NAT's mapping open. The result of the send, or -TERROR_EAGAIN without a socket.
int32_t sendKeepNAT(const pelx_ip_addr& server);

PELX_END_EXPORTS

namespace pelx {

/// What the login task's run does over TCP, for a link to a server that came after that run while login runs
/// over TCP: one that completes a switch, which the run does not wait for, or one that replaces a lost link,
/// unless a UDP retry is under way. The next run comes 40 s later. Takes gTaskLock, so no lock below it may
/// be held.
void registerOnNewTcpLink(bool completesSwitch);

/// Login has moved to TCP: the period until UDP is tried again counts from now. Any lock may be held.
void restartUdpRetryPeriod();

/// Starts the notify task unless it runs. False when it already ran or cannot be created.
bool startNotifyRegisterTask();

/// For the stop of the core, before the connection manager ends: deletes the tasks that this file names and
/// those that they start, and ends the TCP connections to the servers. No lock may be held.
/// stopServerConnection alone also serves a failed login: it abandons the round of attempts too.
void stopKeepAlive();
void stopListRefresh();
void stopServerConnection();

/// Once the core's threads have ended.
void resetKeepAlive();

}  // namespace pelx
