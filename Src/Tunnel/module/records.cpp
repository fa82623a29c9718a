// Clearing and releasing channel records and handlers. Run by every tunnel thread and the stops;
// a release takes gLOCK and then the channel's lockBuffer.
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include "module/state.h"
#include "module/tunnel_log.h"
#include "pelx/rdt.h"
#include "qova_platform.h"

namespace pelx::tunnel {
namespace {

void freeRemain(st_LanDirectRemainData& remain) {
    if (remain.buf != nullptr) qova_platform_free(remain.buf);
    remain = {};
}

/// Shuts both directions and closes: the one place where a channel's socket ends.
void closeSocket(int32_t& fd) {
    if (fd < 0) return;
    shutdown(fd, SHUT_RDWR);
    pelx_socket_closeT(fd);
    fd = -1;
}

}  // namespace

void pelx_socket_closeT(int32_t socket) {
    LOG_D("close socket[%d]", socket);
    close(socket);
}

uint32_t nowSeconds() {
    timeval now{};
    gettimeofday(&now, nullptr);
    return static_cast<uint32_t>(now.tv_sec);
}

bool validSid(int32_t sid) {
    return sid >= 0 && sid < gMaxConnectionAllowed.load();
}

st_P2PTunnelHandler* handlerOf(int32_t sid) {
    return gP2PTunnelHandler != nullptr && validSid(sid) ? &gP2PTunnelHandler[sid] : nullptr;
}

void ResetTunnelInfo(st_P2PTunnelInfo* info) {
    freeRemain(info->localToRemoteRemain);
    freeRemain(info->remoteToLocalRemain);
    info->Ch = 0;
    info->isUsed = kChannelFree;
    info->isRecvEnd = 0;
    info->isSendEnd = 0;
    info->localSocketFd = -1;
    info->bPauseRemote = 0;
    info->bPauseLocal = 0;
    info->tunnelDataEndReceived = 0;
    // The storage stays with the buffer: only a release frees it, under lockBuffer.
    info->isLanDirect = 0;
    info->internalLanDirectFd = -1;
    info->externalLanDirectFd = -1;
    info->bL2Rclose = 0;
    info->bR2Lclose = 0;
    info->sentSinceWake = 0;
}

void ReleaseTunnelInfo(st_P2PTunnelInfo* info) {
    const Lock lock(channelLock());
    if (info->isUsed != kChannelInUse) return;
    closeSocket(info->localSocketFd);
    closeSocket(info->internalLanDirectFd);
    closeSocket(info->externalLanDirectFd);
    {
        const Lock bufferLock(*info->lockBuffer);
        SocketBuffer_Deinitialize(&info->buffer);
    }
    ResetTunnelInfo(info);
    info->isRecvEnd = 1;
    info->isSendEnd = 1;
    info->isUsed = kChannelReleased;
}

void TunnelHandler_Release(st_P2PTunnelHandler* handler) {
    for (st_P2PTunnelInfo& info : handler->info) ReleaseTunnelInfo(&info);
    handler->isUsed = 0;
}

void ResetTunnelHandler(st_P2PTunnelHandler* handler) {
    handler->isUsed = 0;
    handler->RDTID = -1;
    handler->LastTransmissionTime = 0;
    handler->nResumeThreshold = 0;
    handler->nPauseThreshold = 0;
    handler->isProxy = 0;
    handler->remoteIP = 0;
    handler->isRemoteTimeoutClosed = 0;
    handler->controlPastRoom = 0;
    for (st_P2PTunnelInfo& info : handler->info) ResetTunnelInfo(&info);
}

void StreamGate::open(int32_t rdtId) {
    const Lock lock(lock_);
    id_ = rdtId;
    inside_ = 0;
    generation_.fetch_add(1);
    ended_ = false;
}

int32_t StreamGate::enter(uint32_t* generation) {
    const Lock lock(lock_);
    if (ended_ || id_ < 0) return -1;
    ++inside_;
    if (generation != nullptr) *generation = generation_;
    return id_;
}

void StreamGate::leave() {
    {
        const Lock lock(lock_);
        --inside_;
    }
    left_.notify();
}

int32_t StreamGate::end(bool abort) {
    int32_t rdtId = -1;
    {
        const Lock lock(lock_);
        if (ended_ || id_ < 0) return RDT_ER_INVALID_RDT_ID;
        ended_ = true;
        rdtId = id_;
    }
    // A write that waits for room takes its bytes at once under any set limit; a read waits at most one
    // step, and every other call returns by itself.
    RDT_Set_Max_SendBuffer_Size(rdtId, 0);
    left_.waitUntil(Deadline::never(), [this] {
        const Lock lock(lock_);
        return inside_ == 0;
    });
    return abort ? RDT_Abort(rdtId) : RDT_Destroy(rdtId);
}

void ThreadInfo_Disable(st_P2PTunnelThreadInfo* record) {
    record->isUsed = 0;
}

}  // namespace pelx::tunnel
