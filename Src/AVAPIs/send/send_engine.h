// The packet protocol's sender thread: every 10 ms it sends within the pacing sender's quota, resends
// what was lost, and acknowledges in resend mode. It never takes the connection lock.
#pragma once

#include "connection/av_conn.h"
#include "pelx/export.h"

PELX_BEGIN_EXPORTS

/// The thread's entry; its argument is the connection. It ends when the role is stopped, the session
/// fails or the read thread found it closed; the stop joins it.
void* threadBBR(void* conn);

/// The pacing sender's send function, registered when the protocol state is initialised. The bytes of
/// frame packets sent and resent, or -1 when called within 5 ms of the previous call that ran.
int32_t AVAPI_BBR_DoSend(PacingSender* sender, uint32_t quota, uint32_t* sent, void* conn);

// The steps of one send call, in the order it runs them; each answers the bytes counted against its
// budget. They run on the sender thread, or on a test's, never on two threads at once.

/// IO packets waiting to be sent, lowest IO frame first.
uint32_t _sendIOorIOInnerFrame(AVConn* conn, uint32_t budget);
/// The ready-made datagrams that the read thread queued (statistic and login answers).
void _sendStatisticOrLoginAck(AVConn* conn);
/// The frame acknowledgement, when one is due. 0 when none was; else the write's result.
int32_t _sendAVIOFrameACK(AVConn* conn);
/// Frame packets due for resend, and the resend timers of frame and IO packets.
uint32_t _resendAVFrameFifo(AVConn* conn, uint32_t budget);
/// First transmissions of frame packets, with FEC parity; then the statistic trailer and the
/// respond-time and bandwidth bookkeeping, which also run with a budget of 0.
uint32_t _sendAVFrameFifo(AVConn* conn, uint32_t budget);
/// The parity packets of the group just encoded; the bytes written.
uint32_t AVAPI_Send_FEC_RedundPacket(AVConn* conn, uint16_t group);

/// Wakes the calls that wait for the peer on this connection (IO-control send, clean, reset). The stop,
/// the exit and the end of the read thread call it after raising their flags.
void avWakeSendWaiters(AVConn* conn);

PELX_END_EXPORTS
