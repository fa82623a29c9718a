// The sender "tnl_sender": writes what peers sent into the channels' local sockets and makes the
// flow-control decisions on the way. One thread serves every session; the message reader wakes it.
#include <sys/socket.h>

#include <cerrno>

#include "core_internal.h"
#include "module/state.h"
#include "module/tunnel_log.h"
#include "pelx/rdt.h"
#include "qova_platform.h"

namespace pelx::tunnel {
namespace {

constexpr int32_t kIdleWaitMs = 100;

/// Whether a message came since the sender's last wait; under gMessageIncomingFlag's mutex.
bool gbMessagePending = false;

/// Until a message comes, or at most the idle wait: the sender also retries sockets that were full.
void waitForMessages() {
    PELX_Condition_Lock(&gMessageIncomingFlag);
    if (!gbMessagePending && gFlagP2PTunnelRun != 0)
        PELX_Condition_TimedWait(&gMessageIncomingFlag, kIdleWaitMs);
    gbMessagePending = false;
    PELX_Condition_Unlock(&gMessageIncomingFlag);
}
/// More than this written since the last decision lets a paused peer send one more chunk.
constexpr uint32_t kWakeAfterBytes = 8196;

/// What one pass over a channel ends with, once gLOCK is left: DATA_CLOSE after the socket failed.
enum class ChannelEnd { None, Close };

/// Writes to the local socket and decides, all under gLOCK, so that no release or new set-up of the record
/// comes between the write, the measure and the decision.
ChannelEnd writeAndDecide(st_P2PTunnelHandler& handler, st_P2PTunnelInfo& info, int32_t rdtId,
                          FlowNotices& notices) {
    const Lock lock(channelLock());
    if (info.isUsed != kChannelInUse || info.isSendEnd == 1) return ChannelEnd::None;
    notices.channel = info.Ch;
    int32_t sent = 0;
    int error = 0;
    {
        const Lock bufferLock(*info.lockBuffer);
        sent = SocketBuffer_Send(&info.buffer, info.localSocketFd);
        error = errno;
    }
    if (sent < 0) {
        if (error == EAGAIN || error == EINTR) return ChannelEnd::None;
        LOG_W("CH[%u] socket[%d] send errno %d", info.Ch, info.localSocketFd, error);
        if (info.isRecvEnd != 1) {
            info.isSendEnd = 1;  // the channel stays until its other direction ends
            return ChannelEnd::None;
        }
        ReleaseTunnelInfo(&info);
        return ChannelEnd::Close;
    }
    // The end is read before the size: the peer's last bytes are stored before its end is noted, so an
    // empty buffer seen after the end is empty for good.
    const bool peerEnded = info.tunnelDataEndReceived == 1;
    info.sentSinceWake += static_cast<uint32_t>(sent);
    if (sent > 0) handler.LastTransmissionTime = nowSeconds();
    const Backlog backlog = backlogOf(info, rdtId);
    const FlowThresholds thresholds = handler.thresholds.load();
    if (!peerEnded || backlog.held > 0) {
        pauseOrResume(thresholds, info, backlog.total, notices);
    } else if (info.isRecvEnd == 1) {
        ReleaseTunnelInfo(&info);  // both directions are over
        return ChannelEnd::None;
    } else {
        info.isSendEnd = 1;
        shutdown(info.localSocketFd, SHUT_WR);
    }
    if (backlog.total > thresholds.nResumeThreshold && info.sentSinceWake > kWakeAfterBytes) {
        Tunnel_SendWakeCmd(&info, notices);
        info.sentSinceWake = 0;
    }
    return ChannelEnd::None;
}

/// One pass over a channel in use: write, then tell the peer what it may send.
void serveChannel(st_P2PTunnelHandler& handler, st_P2PTunnelInfo& info) {
    const StreamUse use(handler.stream);
    if (!use) return;
    const int32_t rdtId = use.id();
    // gPauseLock spans the decision and its messages, so that they leave in the order they were taken; none
    // of them waits for room in the stream.
    const Lock lock(pauseLock());
    FlowNotices notices;
    if (writeAndDecide(handler, info, rdtId, notices) == ChannelEnd::Close) {
        SendTunnelDataClose(handler, rdtId, notices.channel, TUNNEL_DATA_CLOSE_SOCKET_ERR);
    }
    notices.write(handler, rdtId);
}

}  // namespace

namespace {

/// A write waits for room while the stream holds more than 4 MiB unacknowledged. Below this a control message
/// goes with the data; above it, ahead of them.
constexpr uint64_t kControlRoom = (uint64_t{4} << 20) - (uint64_t{512} << 10);
/// Control messages that may go ahead of a full stream before the peer makes room again. Each holds a
/// packet of its own until the peer acknowledges it, so a peer that keeps the stream full while it makes
/// us answer ends its session here.
constexpr uint32_t kMaxControlPastRoom = 1024;

/// Ends the tunnel session of the stream as a failed write does: its threads stop, and nothing more of
/// the session is written.
void endSessionOf(int32_t rdtId) {
    for (int32_t sid = 0; sid < gMaxConnectionAllowed; ++sid) {
        st_P2PTunnelHandler& handler = gP2PTunnelHandler[sid];
        if (handler.isUsed == 0 || handler.RDTID != rdtId) continue;
        handler.isUsed = 0;
        ThreadInfo_Disable(&gThreadRunStatus[sid]);
        wakeSocketReader(handler);
        verifyAnswered().notify();
    }
}

}  // namespace

int32_t writeWhole(int32_t rdtId, const uint8_t* bytes, size_t size, bool mayWait) {
    const auto* data = reinterpret_cast<const char*>(bytes);
    const auto count = static_cast<int32_t>(size);
    const int32_t written =
        mayWait ? RDT_Write(rdtId, data, count)
                : RDT_Write_NoWait(static_cast<int32_t>(pelx::kCallerTag), rdtId, data, count);
    if (written < 0 || static_cast<size_t>(written) == size) return written;
    // The stream took the message's head only, so the peer would read what follows as its rest: the end of
    // the stream or want of memory cut it, and the session cannot go on.
    LOG_E("RDT_ID[%d] took %d bytes of a %zu-byte message; the session ends", rdtId, written, size);
    endSessionOf(rdtId);
    return kMessageCut;
}

int32_t writeMessage(int32_t rdtId, uint8_t type, uint8_t channel, Bytes body) {
    Message message;
    if (!buildMessage(message, type, channel, body)) return TUNNEL_ER_INVALID_ARG;
    return writeWhole(rdtId, message.bytes, message.size);
}

int32_t writeControl(st_P2PTunnelHandler& handler, int32_t rdtId, uint8_t type, uint8_t channel, Bytes body) {
    Message message;
    if (!buildMessage(message, type, channel, body)) return TUNNEL_ER_INVALID_ARG;
    st_Private_RDT_Status status{};
    const int32_t alive = RDT_Private_Status_Check(static_cast<int32_t>(pelx::kCallerTag), rdtId, &status);
    if (alive < 0) return alive;
    const auto* bytes = reinterpret_cast<const char*>(message.bytes);
    const auto size = static_cast<int32_t>(message.size);
    if (uint64_t{status.BufSizeInSendQueue} + message.size <= kControlRoom) {
        // Below the limit: it shares a packet with what else goes, and the flush sends it now. It is queued
        // without a wait, as the session's other writers may fill the stream since the look.
        const int32_t written = writeWhole(rdtId, message.bytes, message.size, false);
        if (written >= 0) {
            handler.controlPastRoom = 0;
            RDT_Flush(rdtId);
        }
        return written;
    }
    if (handler.controlPastRoom.fetch_add(1) >= kMaxControlPastRoom) {
        LOG_E("RDT_ID[%d] the peer leaves its stream full while it keeps us answering; the session ends",
              rdtId);
        endSessionOf(rdtId);
        return kMessageCut;
    }
    // Ahead of the full stream: RDT takes it at once, in the stream's order, and sends it outside the window.
    RDT_Write_UrgentData(static_cast<int32_t>(pelx::kCallerTag), rdtId, bytes, size);
    return size;
}

int32_t SendTunnelDataClose(st_P2PTunnelHandler& handler, int32_t rdtId, uint8_t channel, uint8_t result) {
    const st_DataCloseInfo body{result};
    const int32_t written = writeControl(handler, rdtId, TUNNEL_DATA_CLOSE, channel, bytesOf(body));
    LOG_I("DATA_CLOSE CH[%u] result[%u] RDT_ID[%d] %d", channel, result, rdtId, written);
    return written;
}

Backlog backlogOf(st_P2PTunnelInfo& info, int32_t rdtId) {
    Backlog backlog;
    {
        const Lock bufferLock(*info.lockBuffer);
        backlog.held = SocketBuffer_Size(&info.buffer);
    }
    st_RDT_Status status{};
    const int32_t result = RDT_Status_Check(rdtId, &status);
    if (result < 0) LOG_W("RDT_Status_Check RDT_ID[%d] %d", rdtId, result);
    backlog.total = backlog.held + uint64_t{result < 0 ? 0 : status.BufSizeInRecvQueue};
    return backlog;
}

void pauseOrResume(FlowThresholds thresholds, st_P2PTunnelInfo& info, uint64_t backlog,
                   FlowNotices& notices) {
    if (backlog > thresholds.nPauseThreshold) {
        Tunnel_SendPauseCmd(&info, notices);
    } else if (backlog < thresholds.nResumeThreshold) {
        Tunnel_SendResumeCmd(&info, notices);
    }
}

void Tunnel_SendPauseCmd(st_P2PTunnelInfo* info, FlowNotices& notices) {
    if (info->bPauseRemote != 0) return;
    notices.add(TUNNEL_CMD_PAUSE);
    info->bPauseRemote = 1;
}

void Tunnel_SendResumeCmd(st_P2PTunnelInfo* info, FlowNotices& notices) {
    if (info->bPauseRemote != 1) return;
    notices.add(TUNNEL_CMD_RESUME);
    info->bPauseRemote = 0;
}

void Tunnel_SendWakeCmd(st_P2PTunnelInfo* info, FlowNotices& notices) {
    if (info->bPauseRemote != 1) return;
    notices.add(TUNNEL_CMD_WAKE);
}

void FlowNotices::write(st_P2PTunnelHandler& handler, int32_t rdtId) const {
    for (size_t i = 0; i < count; ++i) {
        const int32_t result = writeControl(handler, rdtId, types[i], channel, {});
        if (result < 0) LOG_W("flow control %u CH[%u] RDT_ID[%d] %d", types[i], channel, rdtId, result);
    }
}

PELX_Condition gMessageIncomingFlag;

void Tunnel_NotifySenderThread() {
    // Under the condition's mutex, never a try: a notice that came while the sender worked ends its
    // next wait at once instead of being lost.
    PELX_Condition_Lock(&gMessageIncomingFlag);
    gbMessagePending = true;
    PELX_Condition_Signal(&gMessageIncomingFlag);
    PELX_Condition_Unlock(&gMessageIncomingFlag);
}

void* _thread_Sender(void*) {
    qova_platform_set_thread_name("tnl_sender");
    while (gFlagP2PTunnelRun != 0) {
        for (int32_t sid = 0; sid < gMaxConnectionAllowed; ++sid) {
            st_P2PTunnelHandler& handler = gP2PTunnelHandler[sid];
            if (handler.isUsed == 0) continue;
            for (st_P2PTunnelInfo& info : handler.info) {
                if (info.isLanDirect != 0 || info.isUsed != kChannelInUse || info.isSendEnd == 1) continue;
                serveChannel(handler, info);
            }
        }
        waitForMessages();
    }
    LOG_I("[%s] exit", __func__);
    return nullptr;
}

}  // namespace pelx::tunnel
