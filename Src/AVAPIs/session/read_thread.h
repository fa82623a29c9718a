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

/// Whether the calling thread is another connection's read thread while this connection's read loop
/// still runs: the loop may be inside a callback that waits for the caller's connection.
bool mustNotWaitForReadLoop(AVConn* conn);

/// From the connection's own read thread: its protocol state is released once its loop has ended.
void releaseStateAtReadEnd(AVConn* conn);

/// The connection's last reference went on a read thread, which cannot wait for the connection's one:
/// true when that thread releases the index as it ends (always on its own thread; from another one while
/// its loop still runs). Otherwise its loop has ended, and whoever waits for it waits only that long.
bool leaveIndexToReadEnd(AVConn* conn, int32_t index);

/// A stop of the connection on another connection's read thread, holding its call's reference on
/// `index`: true when the connection's read thread, whose loop still runs, takes the stop and that
/// reference over, and its loop ends at once; the caller then returns without waiting.
bool leaveStopToReadEnd(AVConn* conn, int32_t index, const char* name);

/// The rest of a public stop that holds a reference on `index`: stops, frees the index when the stop
/// answered 0 or more, and drops the reference.
void stopHeldIndex(int32_t index, IVemroAV* av, const char* name);

}  // namespace pelx::av

/// The thread's entry; its argument is the connection.
void* avConnReadThread(void* conn);

/// Registered for the connection's channel while a start runs and while it is connected. Takes no lock.
void avConnChannelCloseCB(int32_t SID, uint8_t channel, PELXChannelStatus_e status, void* conn);
