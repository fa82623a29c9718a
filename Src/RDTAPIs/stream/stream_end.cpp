// Ending a stream: the graceful destroy and the immediate abort. On the caller's thread, which waits for
// the stream's threads without gRDTGlobalLock.
#include <algorithm>

#include "protocol/rdt_log.h"
#include "stream/stream.h"

namespace pelx::rdt {
namespace {

/// A write that is inside the stream gets this long to leave it.
constexpr auto kWriteLeaveTime = Millis(5000);

/// The checks that destroy and abort share; 0 when the stream may be ended.
int32_t checkEndable(const RDTInfo_t& slot) {
    const Stream* stream = slot.stream;
    if (slot.bUsed == 0 || stream == nullptr || stream->bCreated == 0) return RDT_ER_INVALID_RDT_ID;
    if (stream->bLocalAbort != 0) return RDT_ER_LOCAL_ABORT;
    if (stream->bLocalDestroy != 0) return RDT_ER_DESTROYED;
    return 0;
}

/// Waits, letting go of the lock, until no write is inside the stream or their time is up.
void waitForWrites(RDTInfo_t& slot, Stream& stream) {
    const Deadline deadline = Deadline::after(kWriteLeaveTime);
    while (stream.bInRDTWrite > 0 && !deadline.passed()) {
        const uint32_t seen = slot.roomEvent.notices();
        globalLock().unlock();
        slot.roomEvent.waitForNotice(seen, deadline);
        globalLock().lock();
    }
}

/// What destroy and abort do last: the threads have ended, and the peer hears once more.
void finish(int32_t rdtId, Stream& stream) {
    {
        const Lock lock(globalLock());
        if (stream.bRemoteAbort == 0) __Send_QUIT(stream);
        _RDT_Destroy_sCHL_If_Exist(stream);
    }
    stream.session.switchOff();
    __RDTInfo_DeInit(rdtId, RDT_ER_DESTROYED);
}

}  // namespace
}  // namespace pelx::rdt

using namespace pelx;
using namespace pelx::rdt;

int32_t RDT_Destroy(int32_t rdt_id) {
    const RdtCall call;
    if (!call) RETURN_ERROR(RDT_ER_NOT_INITIALIZED);
    RDTInfo_t* slot = slotOf(rdt_id);
    if (slot == nullptr) RETURN_ERROR(RDT_ER_INVALID_RDT_ID);
    Stream* stream = nullptr;
    {
        const Lock lock(globalLock());
        if (const int32_t refused = checkEndable(*slot); refused != 0) RETURN_ERROR(refused);
        stream = slot->stream;
        stream->bLocalDestroy = 1;
        // A peer that has fallen silent is given up as soon as one that talks on would be.
        stream->bWdtHeartBit = std::min(stream->bWdtHeartBit, kWatchdogWhileDestroying);
        waitForWrites(*slot, *stream);
        if (stream->bRemoteAbort == 0 && stream->bFlagAllowWrite != 0 &&
            stream->bSendThreadStatus == RDT_THREAD_RUNNING &&
            stream->bRecvThreadStatus == RDT_THREAD_RUNNING) {
            // What is queued goes out before the end, and a FIN that cannot be queued is given up on
            // through the peer's QUIT at the end.
            if (!__move_tmp_to_SendList(rdt_id, *stream)) LOG_E("malloc error!");
            stream->bFlagAllowWrite = 0;
            if (!__Put_FIN_Into_SendList(*stream)) LOG_E("malloc error!");
        }
        stream->bFlagAllowWrite = 0;
        slot->notifyAll();
    }
    // The send thread ends by itself once the FIN is answered, or when it gives up on it.
    _RDT_Exit_Send_Thread(*slot, false);
    _RDT_Exit_Recv_Thread(*slot, true);
    const bool remoteAborted = stream->bRemoteAbort != 0;
    finish(rdt_id, *stream);
    return remoteAborted ? RDT_ER_REMOTE_ABORT : 0;
}

int32_t RDT_Abort(int32_t rdt_id) {
    const RdtCall call;
    if (!call) RETURN_ERROR(RDT_ER_NOT_INITIALIZED);
    RDTInfo_t* slot = slotOf(rdt_id);
    if (slot == nullptr) RETURN_ERROR(RDT_ER_INVALID_RDT_ID);
    Stream* stream = nullptr;
    {
        const Lock lock(globalLock());
        if (const int32_t refused = checkEndable(*slot); refused != 0) RETURN_ERROR(refused);
        stream = slot->stream;
        stream->sendList.___ListItem_ClearAll();
        stream->RecvList.___ListItem_ClearAll();
        stream->bRecvThreadStatus = RDT_THREAD_ENDED;
        stream->bFlagAllowWrite = 0;
        stream->bLocalAbort = 1;
        stream->bStopSendThread = true;
        slot->notifyAll();
        waitForWrites(*slot, *stream);
    }
    // The send thread writes the answers that it owes the peer as it ends. The abort comes after them: one
    // that overtook the answer to the peer's last heartbeat would fail the peer's create, which this side
    // has already seen through.
    _RDT_Exit_Send_Thread(*slot, true);
    {
        const Lock lock(globalLock());
        if (stream->bRemoteAbort == 0) {
            __Send_ABORT(*stream);
            __Send_QUIT(*stream);
        }
    }
    _RDT_Exit_Recv_Thread(*slot, true);
    {
        const Lock lock(globalLock());
        _RDT_Destroy_sCHL_If_Exist(*stream);
    }
    stream->session.switchOff();
    __RDTInfo_DeInit(rdt_id, RDT_ER_LOCAL_ABORT);
    return 0;
}
