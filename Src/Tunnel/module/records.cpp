// Clearing and releasing channel records and handlers. Run by every tunnel thread and the stops;
// a release takes gLOCK and then the channel's lockBuffer.
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <algorithm>
#include <optional>
#include <utility>

#include "core_internal.h"
#include "module/state.h"
#include "module/tunnel_log.h"
#include "pelx/core/session.h"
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
    handler->thresholds.store({0, 0});
    handler->isProxy = 0;
    handler->remoteIP = 0;
    newSessionStatus(*handler);
    handler->controlPastRoom = 0;
    for (st_P2PTunnelInfo& info : handler->info) ResetTunnelInfo(&info);
}

void newSessionStatus(st_P2PTunnelHandler& handler) {
    const Lock lock(handler.statusLock);
    ++handler.sessionNumber;
    handler.isRemoteTimeoutClosed = 0;
}

bool markSessionEnded(int32_t sid, st_P2PTunnelHandler& handler) {
    uint32_t number = 0;
    {
        const Lock lock(handler.statusLock);
        number = handler.sessionNumber;
    }
    // The core marks a session ended before it reports it, and a tunnel session begins only on a connected
    // one: a SID that is connected now carries a later session, and one that is not may still come to
    // carry one after this look, which the count then tells.
    if (PELX_Check_Session_Status(sid) == 0) return false;
    const Lock lock(handler.statusLock);
    if (handler.sessionNumber != number) return false;
    handler.isRemoteTimeoutClosed = 1;
    return true;
}

void StreamGate::open(int32_t rdtId) {
    // RDT's own generation of the stream, which no later stream on its ID shares: an abort from another
    // thread than the end's may come after the end has freed the ID. Only the opener can end the stream yet.
    uint32_t rdtGeneration = 0;
    const bool known = RDT_Private_Generation(static_cast<int32_t>(kCallerTag), rdtId, &rdtGeneration) == 0;
    const Lock lock(lock_);
    // A call of the last stream that has yet to leave stays counted, so that this one's end waits for it
    // as well: counted afresh, its leave would take the count below the calls that are inside.
    id_ = rdtId;
    rdtGeneration_ = known ? std::optional<uint32_t>(rdtGeneration) : std::nullopt;
    ending_ = Ending::None;
    abortAsked_ = false;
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
    int32_t abortId = -1;
    std::optional<uint32_t> rdtGeneration;
    {
        const Lock lock(lock_);
        --inside_;
        if (inside_ == 0 && abortOnLeave_ >= 0) {
            std::swap(abortId, abortOnLeave_);
            rdtGeneration = abortOnLeaveGeneration_;
        }
    }
    left_.notify();
    if (abortId >= 0) abortStream(abortId, rdtGeneration);
}

int32_t StreamGate::abortStream(int32_t rdtId, std::optional<uint32_t> rdtGeneration) {
    if (!rdtGeneration) return RDT_Abort(rdtId);
    return RDT_Private_Abort(static_cast<int32_t>(kCallerTag), rdtId, *rdtGeneration);
}

int32_t StreamGate::destroyStream(int32_t rdtId, std::optional<uint32_t> rdtGeneration) {
    if (!rdtGeneration) return RDT_Destroy(rdtId);
    return RDT_Private_Destroy(static_cast<int32_t>(kCallerTag), rdtId, *rdtGeneration);
}

bool StreamGate::heldHere() const {
    for (const StreamUse* use = StreamUse::tInnermost; use != nullptr; use = use->outer_) {
        if (&use->gate_ == this && use->id_ >= 0) return true;
    }
    return false;
}

void StreamGate::askAbort() {
    int32_t destroying = -1;
    std::optional<uint32_t> rdtGeneration;
    {
        const Lock lock(lock_);
        if (id_ < 0) return;
        abortAsked_ = true;
        if (ending_ == Ending::Destroying) {
            destroying = id_;
            rdtGeneration = rdtGeneration_;
        }
    }
    left_.notify();
    // RDT lets an abort end a destroy that waits for the peer, and returns once that destroy has. The
    // destroy may have freed the ID since the look above, and RDT given it to another stream: the abort
    // names this stream's generation, which no other has.
    if (destroying >= 0) abortStream(destroying, rdtGeneration);
}

bool StreamGate::drained(int32_t rdtId, Deadline drainBy) {
    if (drainBy.isNever()) return true;  // the destroy itself waits for as long as the peer takes
    {
        const Lock lock(lock_);
        ending_ = Ending::Draining;
    }
    RDT_Flush(rdtId);
    // RDT tells of no acknowledgement, so its queue is looked at every step; an abort asked for wakes it.
    for (;;) {
        st_RDT_Status status{};
        if (RDT_Status_Check(rdtId, &status) != 0 || status.BufSizeInSendQueue == 0) return true;
        const bool asked = left_.waitUntil(std::min(drainBy, Deadline::after(kReadStep)), [this] {
            const Lock lock(lock_);
            return abortAsked_;
        });
        if (asked || drainBy.passed()) return false;
    }
}

int32_t StreamGate::end(bool abort, Deadline drainBy) {
    int32_t rdtId = -1;
    uint32_t generation = 0;
    std::optional<uint32_t> rdtGeneration;
    {
        const Lock lock(lock_);
        if (!ended_ && id_ >= 0) {
            ended_ = true;
            rdtId = id_;
            rdtGeneration = rdtGeneration_;
            generation = generation_;
            abort = abort || abortAsked_;
            ending_ = abort ? Ending::None : Ending::Waiting;
        }
    }
    if (rdtId < 0) {
        if (abort) askAbort();
        return RDT_ER_INVALID_RDT_ID;
    }
    // A write that waits for room takes its bytes at once under any set limit; a read waits at most one
    // step, and every other call returns by itself.
    RDT_Set_Max_SendBuffer_Size(rdtId, 0);
    if (heldHere()) {
        // The call this thread is inside would wait for this end, and this end for it.
        const Lock lock(lock_);
        ending_ = Ending::None;
        abortOnLeave_ = rdtId;
        abortOnLeaveGeneration_ = rdtGeneration;
        return 0;
    }
    left_.waitUntil(Deadline::never(), [this] {
        const Lock lock(lock_);
        return inside_ == 0;
    });
    if (!abort) {
        const bool taken = drained(rdtId, drainBy);
        const Lock lock(lock_);
        abort = !taken || abortAsked_;
        ending_ = abort ? Ending::None : Ending::Destroying;
    }
    // Both name the stream's generation: an abort that askAbort() made once the destroy was chosen may have
    // ended the stream before the destroy began, and RDT given its ID to the next.
    const int32_t result = abort ? abortStream(rdtId, rdtGeneration) : destroyStream(rdtId, rdtGeneration);
    {
        const Lock lock(lock_);
        if (generation_ == generation) ending_ = Ending::None;
    }
    return result;
}

void ThreadInfo_Disable(st_P2PTunnelThreadInfo* record) {
    record->isUsed = 0;
}

}  // namespace pelx::tunnel
