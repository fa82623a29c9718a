// The socket reader "tnl_read_socket" of a session: reads its channels' local sockets round robin and
// writes what they give into the stream. One a session; the message reader and the stops wake it.
#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/uio.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "allocation.h"
#include "core_internal.h"
#include "module/state.h"
#include "module/tunnel_log.h"
#include "pelx/core/session.h"
#include "pelx/rdt.h"

namespace pelx::tunnel {
namespace {

constexpr int kWatchMs = 100;
/// DATA messages that one read of a channel may fill, written to the stream in one write: a write costs
/// about as much for 64 KiB as for one message, and so does a read of the socket. The stream queues such a
/// write in one piece, so no control message that another thread writes meanwhile comes inside a message.
constexpr size_t kBatchMessages = 8;
constexpr size_t kDataMessageBytes = sizeof(P2PTunnel_Header) + kMaxDataPayload;

struct Watch {
    pollfd fds[kChannels + 1];
    uint8_t channels[kChannels + 1];
    nfds_t count;
};

/// The channels whose sockets may be read, and the wake-up. -3 handler unused, -1 none ready.
int32_t Tunnel_GetSocketRead(st_P2PTunnelHandler& handler, Watch& watch, int waitMs) {
    if (handler.isUsed == 0) return -3;
    watch.count = 0;
    watch.fds[watch.count++] = {handler.wakeFd, POLLIN, 0};
    {
        const Lock lock(channelLock());
        for (int32_t ch = 0; ch < kChannels; ++ch) {
            const st_P2PTunnelInfo& info = handler.info[ch];
            if (info.isUsed != kChannelInUse || info.isRecvEnd != 0 || info.localSocketFd < 0 ||
                info.bPauseLocal >= kPausedLocal) {
                continue;
            }
            watch.channels[watch.count] = static_cast<uint8_t>(ch);
            watch.fds[watch.count++] = {info.localSocketFd, POLLIN, 0};
        }
    }
    const int ready = poll(watch.fds, watch.count, waitMs);
    if (ready < 0) {
        LOG_W("poll errno %d", errno);
        return -2;
    }
    if (watch.fds[0].revents != 0) {
        uint64_t drained = 0;
        while (read(handler.wakeFd, &drained, sizeof(drained)) > 0) {
        }
    }
    return ready;
}

bool streamAlive(int32_t rdtId, st_Private_RDT_Status& status) {
    return RDT_Private_Status_Check(static_cast<int32_t>(pelx::kCallerTag), rdtId, &status) >= 0;
}

/// The end of the local socket's input: DATA_END, or DATA_CLOSE when the other way ended already. Decided
/// under gLOCK on the record that was read, so that a release that came meanwhile sends nothing.
bool endInput(st_P2PTunnelHandler& handler, st_P2PTunnelInfo& info, uint8_t channel, int fd, int32_t rdtId) {
    bool close = false;
    {
        const Lock lock(channelLock());
        if (info.isUsed != kChannelInUse || info.localSocketFd != fd) return true;
        info.isRecvEnd = 1;
        close = info.isSendEnd == 1;
        if (close) ReleaseTunnelInfo(&info);
    }
    const int32_t written = close ? SendTunnelDataClose(handler, rdtId, channel, TUNNEL_DATA_CLOSE_SOCKET_ERR)
                                  : writeMessage(rdtId, TUNNEL_DATA_END, channel, {});
    if (written >= 0) return true;
    ReleaseTunnelInfo(&info);
    handler.isUsed = 0;
    return false;
}

class SocketReader {
public:
    SocketReader(st_P2PTunnelThreadInfo& record) : record_(record), handler_(gP2PTunnelHandler[record.SID]) {}

    void run() {
        while (handler_.isUsed != 0 && handler_.isRemoteTimeoutClosed == 0) {
            // Bytes that were read wait in the stream to fill a packet while more come; once the sockets
            // have nothing more, they go.
            const int32_t ready = Tunnel_GetSocketRead(handler_, watch_, unflushed_ ? 0 : kWatchMs);
            // Counted in for the pass, so that the stream is not ended, and its ID given to another,
            // while this pass still writes to it.
            const StreamUse use(handler_.stream);
            if (!use) break;
            const int32_t rdtId = use.id();
            st_Private_RDT_Status status{};
            if (!streamAlive(rdtId, status)) break;
            if (ready == 0 && unflushed_) {
                RDT_Flush(rdtId);
                unflushed_ = false;
            }
            if (!writePending(rdtId)) continue;
            bool readSome = false;
            if (ready > 0 && !readReady(rdtId, readSome)) break;
            unflushed_ = unflushed_ || readSome;
        }
        TunnelHandler_Release(&handler_);
        LOG_I("[%s] SID[%d] exit", __func__, record_.SID);
    }

private:
    /// Messages that the stream refused go first, so that nothing is reordered. Messages cut short ended
    /// the session: they are not written again, as their head went already.
    bool writePending(int32_t rdtId) {
        if (pendingSize_ == 0) return true;
        const int32_t written = writeWhole(rdtId, batch_, pendingSize_);
        if (written == kMessageCut) pendingSize_ = 0;
        if (written < 0) return false;
        pendingSize_ = 0;
        handler_.controlPastRoom = 0;
        return true;
    }

    /// Reads the socket into the payloads of consecutive DATA messages, so that what it gave is the
    /// messages back to back: the full ones, then the one that ends with the read. Their size, 0 at the
    /// socket's end, or -1 with errno.
    ssize_t readMessages(int fd, uint8_t channel, size_t messages) {
        iovec payloads[kBatchMessages];
        for (size_t i = 0; i < messages; ++i)
            payloads[i] = {batch_ + i * kDataMessageBytes + sizeof(P2PTunnel_Header), kMaxDataPayload};
        msghdr request{};
        request.msg_iov = payloads;
        request.msg_iovlen = messages;
        const ssize_t got = recvmsg(fd, &request, 0);
        if (got <= 0) return got;
        size_t size = 0;
        for (size_t left = static_cast<size_t>(got); left > 0;) {
            const size_t payload = std::min(left, kMaxDataPayload);
            const P2PTunnel_Header header{TUNNEL_DATA, channel, static_cast<uint16_t>(payload)};
            std::memcpy(batch_ + size, &header, sizeof(header));
            size += sizeof(header) + payload;
            left -= payload;
        }
        return static_cast<ssize_t>(size);
    }

    /// False when the session is broken.
    bool readReady(int32_t rdtId, bool& readSome) {
        // Round robin from the channel after the last one read, so that a pass that the stream cuts
        // short does not leave the higher channels to wait behind the lower ones for good.
        const nfds_t sockets = watch_.count - 1;
        nfds_t first = 0;
        while (first < sockets && watch_.channels[first + 1] < next_) ++first;
        for (nfds_t step = 0; step < sockets; ++step) {
            const nfds_t i = 1 + (first + step) % sockets;
            if ((watch_.fds[i].revents & (POLLIN | POLLHUP | POLLERR)) == 0) continue;
            const uint8_t channel = watch_.channels[i];
            st_P2PTunnelInfo& info = handler_.info[channel];
            next_ = static_cast<uint8_t>(channel + 1);
            ssize_t got = 0;
            int error = 0;
            {
                // The socket is read under gLOCK, so that no release closes it meanwhile; the stream
                // is written without it, since a full send queue makes the write wait.
                const Lock lock(channelLock());
                if (info.isUsed != kChannelInUse || info.localSocketFd != watch_.fds[i].fd) continue;
                // A PAUSE that came since the poll: one after a WAKE makes 4, and is a pause too.
                if (info.bPauseLocal >= kPausedLocal) continue;
                // A paused peer's word lets it take one more message, not a batch.
                const size_t messages = info.bPauseLocal == kPausedLocal - 1 ? 1 : kBatchMessages;
                if (info.bPauseLocal != 1) info.bPauseLocal = static_cast<uint8_t>(info.bPauseLocal + 1);
                got = readMessages(info.localSocketFd, channel, messages);
                error = errno;
            }
            if (got > 0) {
                readSome = true;
                handler_.LastTransmissionTime = nowSeconds();
                const auto size = static_cast<size_t>(got);
                // A stream whose send queue is full makes this wait for room, which holds back the reading
                // of every channel of the session until the peer acknowledges.
                const int32_t written = writeWhole(rdtId, batch_, size);
                if (written == kMessageCut) return false;
                if (written < 0) {
                    LOG_W("SID[%d] CH[%u] stream refused %zu bytes; kept", record_.SID, channel, size);
                    pendingSize_ = size;
                    return true;
                }
                handler_.controlPastRoom = 0;
            } else if (got == 0 || (error != EAGAIN && error != EINTR)) {
                if (!endInput(handler_, info, channel, watch_.fds[i].fd, rdtId)) return false;
                readSome = true;
            }
        }
        return true;
    }

    st_P2PTunnelThreadInfo& record_;
    st_P2PTunnelHandler& handler_;
    Watch watch_{};
    uint8_t batch_[kBatchMessages * kDataMessageBytes]{};
    size_t pendingSize_ = 0;
    bool unflushed_ = false;
    uint8_t next_ = 0;  ///< The channel where the next pass begins to read.
};

}  // namespace

void wakeSocketReader(const st_P2PTunnelHandler& handler) {
    const uint64_t one = 1;
    if (handler.wakeFd >= 0 && write(handler.wakeFd, &one, sizeof(one)) < 0 && errno != EAGAIN) {
        LOG_W("wake errno %d", errno);
    }
}

void* _thread_TunnelHandlerReadSocket(void* argument) {
    qova_platform_set_thread_name("tnl_read_socket");
    auto* record = static_cast<st_P2PTunnelThreadInfo*>(argument);
    // Large: it holds a whole message and the poll set, so it is not on the thread's stack.
    Owned<SocketReader> reader = makeOwned<SocketReader>(*record);
    if (reader == nullptr) {
        LOG_E("SID[%u] no memory for the reader", record->SID);
        return nullptr;
    }
    reader->run();
    return nullptr;
}

int32_t PELX_Set_TCP_Socket_Option(int32_t socket, int32_t option, bool setRecvBuf) {
    LOG_D("socket[%d] option[%d]", socket, option);
    const int flags = fcntl(socket, F_GETFL, 0);
    if (flags < 0 || fcntl(socket, F_SETFL, flags | O_NONBLOCK) < 0)
        LOG_W("socket[%d] fcntl errno %d", socket, errno);
    const uint32_t size = gLocalTcpRecvBufSize;
    if (!setRecvBuf || size == 0) return flags;
    const int value = static_cast<int>(size);
    if (setsockopt(socket, SOL_SOCKET, SO_RCVBUF, &value, sizeof(value)) != 0) {
        LOG_W("@setsockopt error SO_RCVBUF[%u]", size);
    }
    int granted = 0;
    socklen_t length = sizeof(granted);
    if (getsockopt(socket, SOL_SOCKET, SO_RCVBUF, &granted, &length) == 0)
        LOG_D("socket[%d] SO_RCVBUF[%d]", socket, granted);
    return flags;
}

}  // namespace pelx::tunnel
