// The sender "tnl_sender": writes what peers sent into the channels' local sockets and makes the
// flow-control decisions on the way. One thread serves every session; the message reader wakes it.
#include <sys/socket.h>

#include <cerrno>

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

uint32_t receiveQueue(int32_t rdtId) {
    st_RDT_Status status{};
    const int32_t result = RDT_Status_Check(rdtId, &status);
    if (result < 0) {
        LOG_W("RDT_Status_Check RDT_ID[%d] %d", rdtId, result);
        return 0;
    }
    return status.BufSizeInRecvQueue;
}

void writeFlowControl(st_P2PTunnelInfo* info, int32_t rdtId, uint8_t type) {
    const int32_t result = writeMessage(rdtId, type, info->Ch, {});
    if (result < 0) LOG_W("flow control %u CH[%u] RDT_ID[%d] %d", type, info->Ch, rdtId, result);
}

/// One pass over a channel in use: write, then decide what the peer may send.
void serveChannel(st_P2PTunnelHandler& handler, st_P2PTunnelInfo& info) {
    int32_t sent = 0;
    int error = 0;
    {
        // Under gLOCK, so that no release closes the socket while it is written.
        const Lock lock(channelLock());
        if (info.isUsed != kChannelInUse || info.isSendEnd == 1) return;
        const Lock bufferLock(*info.lockBuffer);
        sent = SocketBuffer_Send(&info.buffer, info.localSocketFd);
        error = errno;
    }
    const int32_t rdtId = handler.RDTID;
    if (sent < 0) {
        if (error == EAGAIN || error == EINTR) return;
        LOG_W("CH[%u] socket[%d] send errno %d", info.Ch, info.localSocketFd, error);
        if (info.isRecvEnd == 1) {
            SendTunnelDataClose(rdtId, &info, TUNNEL_DATA_CLOSE_SOCKET_ERR);
            ReleaseTunnelInfo(&info);
        } else {
            info.isSendEnd = 1;
        }
        return;
    }
    const Lock lock(pauseLock());
    // The end is read before the size: the peer's last bytes are stored before its end is noted, so an
    // empty buffer seen after the end is empty for good.
    const bool peerEnded = info.tunnelDataEndReceived == 1;
    size_t held = 0;
    {
        const Lock bufferLock(*info.lockBuffer);
        held = SocketBuffer_Size(&info.buffer);
    }
    info.sentSinceWake += static_cast<uint32_t>(sent);
    if (sent > 0) handler.LastTransmissionTime = nowSeconds();
    const uint64_t backlog = held + uint64_t{receiveQueue(rdtId)};
    if (held > 0 || !peerEnded) {
        if (backlog > handler.nPauseThreshold) {
            Tunnel_SendPauseCmd(&info, rdtId);
        } else if (backlog < handler.nResumeThreshold) {
            Tunnel_SendResumeCmd(&info, rdtId);
        }
    } else if (info.isRecvEnd == 1) {
        ReleaseTunnelInfo(&info);  // both directions are over
        return;
    } else {
        const Lock channel(channelLock());
        if (info.isUsed != kChannelInUse) return;
        info.isSendEnd = 1;
        shutdown(info.localSocketFd, SHUT_WR);
    }
    if (backlog > handler.nResumeThreshold && info.sentSinceWake > kWakeAfterBytes) {
        Tunnel_SendWakeCmd(&info, rdtId);
        info.sentSinceWake = 0;
    }
}

}  // namespace

int32_t writeMessage(int32_t rdtId, uint8_t type, uint8_t channel, Bytes body) {
    Message message;
    if (!buildMessage(message, type, channel, body)) return TUNNEL_ER_INVALID_ARG;
    return RDT_Write(rdtId, reinterpret_cast<const char*>(message.bytes), static_cast<int32_t>(message.size));
}

int32_t SendTunnelDataClose(int32_t rdtId, const st_P2PTunnelInfo* info, uint8_t result) {
    return SendTunnelDataClose(rdtId, info->Ch, result);
}

int32_t SendTunnelDataClose(int32_t rdtId, uint8_t channel, uint8_t result) {
    const st_DataCloseInfo body{result};
    const int32_t written = writeMessage(rdtId, TUNNEL_DATA_CLOSE, channel, bytesOf(body));
    LOG_I("DATA_CLOSE CH[%u] result[%u] RDT_ID[%d] %d", channel, result, rdtId, written);
    return written;
}

void Tunnel_SendPauseCmd(st_P2PTunnelInfo* info, int32_t rdtId) {
    if (info->bPauseRemote != 0) return;
    writeFlowControl(info, rdtId, TUNNEL_CMD_PAUSE);
    info->bPauseRemote = 1;
}

void Tunnel_SendResumeCmd(st_P2PTunnelInfo* info, int32_t rdtId) {
    if (info->bPauseRemote != 1) return;
    writeFlowControl(info, rdtId, TUNNEL_CMD_RESUME);
    info->bPauseRemote = 0;
}

void Tunnel_SendWakeCmd(st_P2PTunnelInfo* info, int32_t rdtId) {
    if (info->bPauseRemote != 1) return;
    writeFlowControl(info, rdtId, TUNNEL_CMD_WAKE);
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
