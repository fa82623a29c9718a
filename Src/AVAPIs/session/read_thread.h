// Each connection's read thread, the core's close callback, and the event on which starts and stops wait
// for what the read thread and the other calls change.
#pragma once

#include <cstdint>

#include "connection/av_conn.h"
#include "pelx/core/types.h"
#include "sync.h"

namespace pelx::av {

/// Notified whenever a read thread has handled a datagram or ended, and whenever a stop, an exit or a
/// close changes what a waiting start tests. Waiters test their own connection.
Event& avProgress();

/// Starts the read thread, which waitForReadThread joins. It counts as running from before it starts;
/// false when it cannot.
bool startReadThread(AVConn* conn);

/// Waits until the read thread has ended, and joins it. Called with the connection lock held, which it lets
/// go of while it waits, so that the thread can finish the datagram in its hands.
void waitForReadThread(AVConn* conn);

/// Whether the calling thread is the connection's read thread (a callback of its runs there), or any
/// connection's: such a thread cannot wait for itself.
bool onReadThreadOf(const AVConn* conn);
bool onAnyReadThread();

}  // namespace pelx::av

/// The thread's entry; its argument is the connection.
void* avConnReadThread(void* conn);

/// Registered for the connection's channel while a start runs and while it is connected. Takes no lock.
void avConnChannelCloseCB(int32_t SID, uint8_t channel, PELXChannelStatus_e status, void* conn);
