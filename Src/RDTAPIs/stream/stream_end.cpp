// Ending a stream: the graceful destroy and the immediate abort. On the caller's thread, which waits for
// the stream's threads without gRDTGlobalLock.
#include <algorithm>

#include "protocol/rdt_log.h"
#include "stream/stream.h"

namespace pelx::rdt {
namespace {

/// A write that is inside the stream gets this long to leave it.
constexpr auto kWriteLeaveTime = Millis(5000);

/// Why the stream cannot be ended now, or 0. A destroy that has begun is no reason for an abort: the abort
/// ends it.
int32_t endRefusal(const RDTInfo_t& slot, bool aborting) {
    const Stream* stream = slot.stream;
    if (slot.bUsed == 0 || stream == nullptr || stream->bCreated == 0) return RDT_ER_INVALID_RDT_ID;
    if (stream->bLocalAbort != 0) return RDT_ER_LOCAL_ABORT;
    if (stream->bLocalDestroy != 0 && !aborting) return RDT_ER_DESTROYED;
    return 0;
}

/// Waits until no write is inside the stream or their time is up.
void waitForWrites(RDTInfo_t& slot, Stream& stream) {
    const Deadline deadline = Deadline::after(kWriteLeaveTime);
    while (stream.bInRDTWrite > 0 && !deadline.passed())
        waitUnlocked(slot.roomEvent, slot.roomEvent.notices(), deadline);
}

/// Why written bytes never arrived, for a destroy that ends with some unacknowledged: a failed send, a peer
/// that fell silent, or one that ended its side first.
int32_t lossCode(const Stream& stream) {
    if (stream.ErrorCode < 0) return stream.ErrorCode;
    return stream.bWdtHeartBit == 0 ? RDT_ER_TIMEOUT : RDT_ER_REMOTE_ABORT;
}

/// What destroy and abort do last: the threads have ended, and the peer hears once more, of the abort too
/// when one ended a destroy. The destroy's answer: 0 only when all that was written arrived.
int32_t finish(int32_t rdtId, Stream& stream) {
    int32_t result = 0;
    {
        const Lock lock(globalLock());
        if (stream.bRemoteAbort == 0) {
            if (stream.bLocalAbort != 0) __Send_ABORT(stream);
            __Send_QUIT(stream);
        }
        _RDT_Destroy_sCHL_If_Exist(stream);
        // A peer that sent its end was there and reading to the end, and its last acknowledgement may be
        // all that was lost on the way: only one that fell silent or quit without it leaves bytes lost.
        const bool lost = (stream.finStatus & kPeerFinArrived) == 0 &&
                          (stream.sendList.BufSizeInSendQueue() > 0 || stream.SendTempBufSize > 0);
        result = stream.bLocalAbort != 0    ? RDT_ER_LOCAL_ABORT
                 : stream.bRemoteAbort != 0 ? RDT_ER_REMOTE_ABORT
                 : lost                     ? lossCode(stream)
                                            : 0;
    }
    stream.session.switchOff();
    __RDTInfo_DeInit(rdtId, result == RDT_ER_LOCAL_ABORT ? RDT_ER_LOCAL_ABORT : RDT_ER_DESTROYED);
    return result;
}

}  // namespace
}  // namespace pelx::rdt

using namespace pelx;
using namespace pelx::rdt;

namespace pelx::rdt {
namespace {

/// The destroy, of whatever stream the ID holds, or only of the one of that generation.
int32_t destroyStream(int32_t rdt_id, const uint32_t* generation) {
    const RdtCall call;
    if (!call) RETURN_ERROR(RDT_ER_NOT_INITIALIZED);
    RDTInfo_t* slot = slotOf(rdt_id);
    if (slot == nullptr) RETURN_ERROR(RDT_ER_INVALID_RDT_ID);
    Stream* stream = nullptr;
    {
        const Lock lock(globalLock());
        // Looked at in the same hold as the destroy is marked: an abort may have ended the stream since the
        // caller chose the destroy, and RDT given its ID to the next.
        if (generation != nullptr && slot->generation != *generation) return RDT_ER_INVALID_RDT_ID;
        if (const int32_t refused = endRefusal(*slot, false); refused != 0) RETURN_ERROR(refused);
        stream = slot->stream;
        stream->bLocalDestroy = 1;
        // A peer that has fallen silent is given up as soon as one that talks on would be.
        stream->bWdtHeartBit = std::min(stream->bWdtHeartBit, kWatchdogWhileDestroying);
        // A write that waits for room ends now, with what it queued.
        slot->roomEvent.notify();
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
    // The send thread ends by itself once the FIN is answered, when it gives up on it, or when an abort
    // stops it: a peer that lives and reads nothing answers the FIN only once it has read on.
    _RDT_Exit_Send_Thread(*slot, false);
    _RDT_Exit_Recv_Thread(*slot, true);
    const int32_t result = finish(rdt_id, *stream);
    if (result != 0) RETURN_ERROR(result);
    return 0;
}

/// The abort, of whatever stream the ID holds, or only of the one of that generation.
int32_t abortStream(int32_t rdt_id, const uint32_t* generation) {
    const RdtCall call;
    if (!call) RETURN_ERROR(RDT_ER_NOT_INITIALIZED);
    RDTInfo_t* slot = slotOf(rdt_id);
    if (slot == nullptr) RETURN_ERROR(RDT_ER_INVALID_RDT_ID);
    Stream* stream = nullptr;
    {
        const Lock lock(globalLock());
        // Looked at in the same hold as the abort: a stream that ended meanwhile may have given its ID to
        // the next.
        if (generation != nullptr && slot->generation != *generation) return RDT_ER_INVALID_RDT_ID;
        if (const int32_t refused = endRefusal(*slot, true); refused != 0) RETURN_ERROR(refused);
        stream = slot->stream;
        stream->sendList.___ListItem_ClearAll();
        stream->RecvList.___ListItem_ClearAll();
        stream->bRecvThreadStatus = RDT_THREAD_ENDED;
        stream->bFlagAllowWrite = 0;
        stream->bLocalAbort = 1;
        stream->bStopSendThread = true;
        slot->notifyAll();
        if (stream->bLocalDestroy != 0) {
            // The destroy joins the threads and releases the stream, telling the peer of the abort; this
            // call returns once it has.
            const StreamRef ref{rdt_id, slot->generation};
            while (ref.get() != nullptr)
                waitUnlocked(slot->roomEvent, slot->roomEvent.notices(), Deadline::never());
            return 0;
        }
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

}  // namespace
}  // namespace pelx::rdt

int32_t RDT_Destroy(int32_t rdt_id) {
    return destroyStream(rdt_id, nullptr);
}

int32_t RDT_Abort(int32_t rdt_id) {
    return abortStream(rdt_id, nullptr);
}

int32_t RDT_Private_Generation(int32_t tag, int32_t rdt_id, uint32_t* generation) {
    if (static_cast<uint32_t>(tag) != kCallerTag || generation == nullptr) return RDT_ER_INVALID_ARG;
    const RdtCall call;
    if (!call) RETURN_ERROR(RDT_ER_NOT_INITIALIZED);
    const RDTInfo_t* slot = slotOf(rdt_id);
    if (slot == nullptr) RETURN_ERROR(RDT_ER_INVALID_RDT_ID);
    const Lock lock(globalLock());
    if (slot->bUsed == 0 || slot->stream == nullptr) RETURN_ERROR(RDT_ER_INVALID_RDT_ID);
    *generation = slot->generation;
    return 0;
}

int32_t RDT_Private_Abort(int32_t tag, int32_t rdt_id, uint32_t generation) {
    if (static_cast<uint32_t>(tag) != kCallerTag) return RDT_ER_INVALID_ARG;
    return abortStream(rdt_id, &generation);
}

int32_t RDT_Private_Destroy(int32_t tag, int32_t rdt_id, uint32_t generation) {
    if (static_cast<uint32_t>(tag) != kCallerTag) return RDT_ER_INVALID_ARG;
    return destroyStream(rdt_id, &generation);
}
