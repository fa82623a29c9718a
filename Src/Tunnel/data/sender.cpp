// The sender "tnl_sender": writes what peers sent into the channels' local sockets and makes the
// flow-control decisions on the way. One thread serves every session; the message reader wakes it, and so
// does room in a local socket that was full.
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

#include "allocation.h"
#include "core_internal.h"
#include "module/state.h"
#include "module/tunnel_log.h"
#include "pelx/rdt.h"
#include "qova_platform.h"

namespace pelx::tunnel {
namespace {

/// The longest wait between two passes.
constexpr int32_t kIdleWaitMs = 100;

/// Under gMessageIncomingFlag's mutex: whether a message came since the sender's last wait, and whether the
/// sender waits on full sockets, when a notice reaches it through gSenderWakeFd and not the condition.
bool gbMessagePending = false;
bool gbWaitsForRoom = false;
/// The sender's wake-up while it waits on sockets; the sender thread makes it and closes it.
int gSenderWakeFd = -1;

/// Holds the condition's mutex for its scope.
class ConditionHold {
public:
    explicit ConditionHold(PELX_Condition& condition) : condition_(condition) {
        PELX_Condition_Lock(&condition_);
    }
    ConditionHold(const ConditionHold&) = delete;
    ConditionHold& operator=(const ConditionHold&) = delete;
    ~ConditionHold() { PELX_Condition_Unlock(&condition_); }

private:
    PELX_Condition& condition_;
};

/// The local sockets that a pass left holding bytes, as they took no more, after the sender's wake-up: the
/// sender waits for their room, so that what waits for them goes on as soon as they take it.
class RoomWatch {
public:
    /// Room for every channel of every session; without memory, or without a wake-up, it watches nothing
    /// and the sender tries full sockets again at each pass.
    explicit RoomWatch(int wakeFd)
        : capacity_(static_cast<size_t>(gMaxConnectionAllowed) * kChannels + 1),
          fds_(wakeFd >= 0 ? makeBlock<pollfd>(capacity_) : nullptr) {
        if (fds_ == nullptr) {
            LOG_W("sender: full sockets are tried again every %d ms", kIdleWaitMs);
            return;
        }
        fds_[0] = {wakeFd, POLLIN, 0};
    }
    RoomWatch(const RoomWatch&) = delete;
    RoomWatch& operator=(const RoomWatch&) = delete;

    void clear() { count_ = 1; }
    void add(int fd) {
        if (fds_ != nullptr && fd >= 0 && count_ < capacity_) fds_[count_++] = {fd, POLLOUT, 0};
    }
    bool empty() const { return fds_ == nullptr || count_ == 1; }

    /// Until a socket has room, the wake-up is written, or the idle wait has passed. A socket that was
    /// closed meanwhile, or whose number another took, ends the wait early: the next pass leaves it out.
    void wait() {
        if (poll(fds_.get(), static_cast<nfds_t>(count_), kIdleWaitMs) < 0 && errno != EINTR)
            LOG_W("sender poll errno %d", errno);
        uint64_t drained = 0;
        while (read(fds_[0].fd, &drained, sizeof(drained)) > 0) {
        }
    }

private:
    size_t capacity_;
    Block<pollfd> fds_;
    size_t count_ = 1;
};

/// Until a message comes, a full socket has room, or at most the idle wait.
void waitForWork(RoomWatch& watch) {
    {
        const ConditionHold hold(gMessageIncomingFlag);
        const bool due = gbMessagePending || gFlagP2PTunnelRun == 0;
        if (due || watch.empty()) {
            if (!due) PELX_Condition_TimedWait(&gMessageIncomingFlag, kIdleWaitMs);
            gbMessagePending = false;
            return;
        }
        // From here a notice writes the wake-up, which the poll sees however soon it comes.
        gbWaitsForRoom = true;
    }
    watch.wait();
    const ConditionHold hold(gMessageIncomingFlag);
    gbWaitsForRoom = false;
    gbMessagePending = false;
}
/// More than this written since the last decision lets a paused peer send one more chunk.
constexpr uint32_t kWakeAfterBytes = 8196;

/// What one pass over a channel ends with, once gLOCK is left: DATA_CLOSE after the socket failed.
enum class ChannelEnd { None, Close };

/// Writes to the local socket and decides, all under gLOCK, so that no release or new set-up of the record
/// comes between the write, the measure and the decision.
ChannelEnd writeAndDecide(st_P2PTunnelHandler& handler, st_P2PTunnelInfo& info, int32_t rdtId,
                          FlowNotices& notices, RoomWatch& watch) {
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
        if (error == EAGAIN || error == EINTR) {
            watch.add(info.localSocketFd);
            return ChannelEnd::None;
        }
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
    // It stops at its top: a channel that is never paused counts on for good, and a count that came round
    // would hold back the next WAKE.
    info.sentSinceWake = static_cast<uint32_t>(
        std::min<uint64_t>(uint64_t{info.sentSinceWake} + static_cast<uint32_t>(sent), UINT32_MAX));
    if (sent > 0) handler.LastTransmissionTime = nowSeconds();
    const Backlog backlog = backlogOf(info, rdtId);
    // The socket took less than the buffer held: it is full.
    if (backlog.held > 0) watch.add(info.localSocketFd);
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
void serveChannel(st_P2PTunnelHandler& handler, st_P2PTunnelInfo& info, RoomWatch& watch) {
    const StreamUse use(handler.stream);
    if (!use) return;
    const int32_t rdtId = use.id();
    // gPauseLock spans the decision and its messages, so that they leave in the order they were taken; none
    // of them waits for room in the stream.
    const Lock lock(pauseLock());
    FlowNotices notices;
    if (writeAndDecide(handler, info, rdtId, notices, watch) == ChannelEnd::Close) {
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
    const ConditionHold hold(gMessageIncomingFlag);
    gbMessagePending = true;
    PELX_Condition_Signal(&gMessageIncomingFlag);
    const uint64_t one = 1;
    if (gbWaitsForRoom && write(gSenderWakeFd, &one, sizeof(one)) < 0 && errno != EAGAIN)
        LOG_W("sender wake errno %d", errno);
}

void* _thread_Sender(void*) {
    qova_platform_set_thread_name("tnl_sender");
    const Descriptor wakeFd(eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC));
    {
        const ConditionHold hold(gMessageIncomingFlag);
        gSenderWakeFd = wakeFd.get();
    }
    RoomWatch watch(wakeFd.get());
    while (gFlagP2PTunnelRun != 0) {
        watch.clear();
        for (int32_t sid = 0; sid < gMaxConnectionAllowed; ++sid) {
            st_P2PTunnelHandler& handler = gP2PTunnelHandler[sid];
            if (handler.isUsed == 0) continue;
            for (st_P2PTunnelInfo& info : handler.info) {
                if (info.isLanDirect != 0 || info.isUsed != kChannelInUse || info.isSendEnd == 1) continue;
                serveChannel(handler, info, watch);
            }
        }
        waitForWork(watch);
    }
    {
        // Forgotten before it is closed: a notice writes it only while the sender waits on it.
        const ConditionHold hold(gMessageIncomingFlag);
        gSenderWakeFd = -1;
    }
    LOG_I("[%s] exit", __func__);
    return nullptr;
}

}  // namespace pelx::tunnel
