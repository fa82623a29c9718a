// The data calls of a stream: write, urgent write, flush, read, the send limit and the status. On the
// caller's thread, under gRDTGlobalLock but while they wait.
#include <algorithm>
#include <cstring>

#include "protocol/rdt_log.h"
#include "scope.h"
#include "stream/stream.h"

namespace pelx::rdt {
namespace {

/// With the default limit a write waits while more than this is unacknowledged.
constexpr uint32_t kDefaultSendLimitBytes = 4 * 1024 * 1024;
constexpr int32_t kWaitAboveDefault = -1;
/// How often a waiting call looks at the session itself.
constexpr auto kSessionCheckPeriod = Millis(1000);
/// A long write is queued in pieces of at most this many bytes, so that it waits for room between them. In
/// bytes, not packets, so that a write of up to a piece less a packet is one piece whatever the packet's
/// size, and nothing that another thread writes meanwhile comes inside it.
constexpr size_t kPieceBytes = size_t{64} * kMaxPayloadBytes;

/// Why the stream takes no more bytes, or 0.
int32_t writeRefusal(const RDTInfo_t& slot, const Stream* stream) {
    if (slot.bUsed == 0 || stream == nullptr) return RDT_ER_INVALID_RDT_ID;
    if (stream->ErrorCode < 0) return stream->ErrorCode;
    if (stream->bRecvThreadStatus != RDT_THREAD_RUNNING) return RDT_ER_INVALID_RDT_ID;
    if (stream->bRemoteAbort != 0) return RDT_ER_REMOTE_ABORT;
    if (stream->bFlagAllowWrite == 0) return RDT_ER_DESTROYED;
    if (stream->bLocalAbort != 0) return RDT_ER_LOCAL_ABORT;
    return 0;
}

RDTPacketHead_t dataHeader(Stream& stream, uint8_t type, uint16_t size) {
    RDTPacketHead_t head{kMagicWords, type, kRevision, size, stream.SendID, 0, stream.nRemoteIndex, 0};
    U64_add(&stream.SendID);
    return head;
}

/// ___ListItem_TailAdd for packets made beforehand: the first of them goes out at once while the window
/// has room and everything before it went out already.
void ___ListItem_TailAdd(Stream& stream, List<RDTList_t>& staged, bool urgent) {
    const bool allSent = stream.sendList.firstUnsent() == nullptr;
    uint32_t before = stream.sendList.SendQueueCnt();
    RDTList_t* last = staged.empty() ? nullptr : &staged.back();
    stream.sendList.adopt(staged);
    const AckContext context = stream.ackContext(nowUs());
    if (urgent && last != nullptr) {
        // Outside the window: it goes now, and on every walk until it is answered.
        if (stream.sendList.firstUnsent() == last)
            stream.sendList.transmitNextUnsent(context);
        else
            stream.sendList.__Send_Data(*last, context);
        return;
    }
    if (!allSent) return;
    while (before <= stream.window.SendBandWidthCnt && stream.sendList.transmitNextUnsent(context)) ++before;
}

/// Cuts full packets off the collected bytes and the caller's, at most a piece's worth. False without
/// memory, when nothing changed.
bool cutFullPackets(Stream& stream, const uint8_t*& data, size_t& rest) {
    const size_t payload = stream.payloadSize;
    const size_t total = stream.SendTempBufSize + rest;
    if (total <= payload) return true;
    const size_t count = std::min((total - 1) / payload, kPieceBytes / payload);
    List<RDTList_t> staged;
    for (size_t i = 0; i < count; ++i) {
        if (SendList::newRDTListItem(staged) == nullptr) return false;
    }
    for (RDTList_t& item : staged) {
        const size_t collected = stream.SendTempBufSize;
        std::memcpy(item.body, stream.SendTempBuf, collected);
        const size_t taken = payload - collected;
        std::memcpy(item.body + collected, data, taken);
        data += taken;
        rest -= taken;
        stream.SendTempBufSize = 0;
        item.Header = dataHeader(stream, RDT_MSG_DATA, static_cast<uint16_t>(payload));
    }
    ___ListItem_TailAdd(stream, staged, false);
    return true;
}

bool hasInOrder(const ReceiveList& list) {
    return !list.unread().empty() || list.holds(list.RecvID());
}

size_t copyInOrder(ReceiveList& list, uint8_t* buffer, size_t size) {
    size_t copied = 0;
    while (copied < size && list.__move_RecvList_to_tmp()) {
        const Bytes unread = list.unread();
        const size_t count = std::min(unread.size(), size - copied);
        std::memcpy(buffer + copied, unread.data(), count);
        list.consume(count);
        copied += count;
    }
    return copied;
}

/// Waits for room under the default limit: 0 once there is, or why the stream takes no more of a write that
/// has begun. Destroy and abort both close writes, so a write that waits learns of either as of its end.
/// The peer's end is among the reasons too: nothing would be acknowledged any more, and the wait would
/// last until this side ended the stream.
/// A write that may not wait takes the room it needs beyond the limit.
int32_t waitForRoom(RDTInfo_t& slot, const StreamRef& ref, bool mayWait) {
    for (;;) {
        Stream* stream = ref.get();
        if (stream == nullptr) return ref.goneCode();
        if (stream->bFlagAllowWrite == 0) return RDT_ER_DESTROYED;
        if (stream->ErrorCode < 0) return stream->ErrorCode;
        if (stream->bRecvThreadStatus != RDT_THREAD_RUNNING) return RDT_ER_INVALID_RDT_ID;
        if (!mayWait || stream->nMaxSendBufferSize != kWaitAboveDefault ||
            stream->sendList.BufSizeInSendQueue() <= kDefaultSendLimitBytes)
            return 0;
        if (stream->bLocalDestroy != 0) return RDT_ER_DESTROYED;
        if (const int32_t status = stream->session.status(); status < 0) return status;
        waitUnlocked(slot.roomEvent, slot.roomEvent.notices(), Deadline::after(kSessionCheckPeriod));
    }
}

}  // namespace

bool __move_tmp_to_SendList(int32_t /*rdtId*/, Stream& stream, uint8_t type) {
    if (stream.SendTempBufSize == 0) return true;
    List<RDTList_t> staged;
    RDTList_t* item = SendList::newRDTListItem(staged);
    if (item == nullptr) return false;
    std::memcpy(item->body, stream.SendTempBuf, stream.SendTempBufSize);
    item->Header = dataHeader(stream, type, stream.SendTempBufSize);
    stream.SendTempBufSize = 0;
    ___ListItem_TailAdd(stream, staged, type == RDT_MSG_URGENT_DATA);
    return true;
}

bool __Put_FIN_Into_SendList(Stream& stream) {
    const RDTPacketHead_t fin{kMagicWords, RDT_MSG_FIN, kRevision, 0, kFinId, 0, stream.nRemoteIndex, 0};
    return stream.sendList.append(fin, {}) != nullptr;
}

namespace {

/// RDT_Write, and without waiting for room when `mayWait` is false.
int32_t writeBytes(int32_t rdt_id, const char* data, int32_t size, bool mayWait) {
    const RdtCall call;
    if (!call) RETURN_ERROR(RDT_ER_NOT_INITIALIZED);
    RDTInfo_t* slot = slotOf(rdt_id);
    if (slot == nullptr) RETURN_ERROR(RDT_ER_INVALID_RDT_ID);
    if (size < 0 || (data == nullptr && size > 0)) RETURN_ERROR(RDT_ER_INVALID_ARG);
    const Lock lock(globalLock());
    Stream* stream = slot->stream;
    if (const int32_t refused = writeRefusal(*slot, stream); refused != 0) RETURN_ERROR(refused);
    const StreamRef ref{rdt_id, slot->generation};
    ++stream->bInRDTWrite;
    const ScopeExit leave([&] {
        if (Stream* still = ref.get(); still != nullptr) --still->bInRDTWrite;
        slot->roomEvent.notify();
    });
    const int32_t limit = stream->nMaxSendBufferSize;
    if (limit > 0 &&
        stream->sendList.BufSizeInSendQueue() + static_cast<uint64_t>(size) > static_cast<uint64_t>(limit))
        RETURN_ERROR(RDT_ER_SEND_BUFFER_FULL);

    if (size == 0) return 0;

    const auto* next = reinterpret_cast<const uint8_t*>(data);
    size_t rest = static_cast<size_t>(size);
    int32_t reason = 0;
    // The wait comes before any byte is taken, and then before each piece that goes into packets: the bytes
    // that only wait for a full packet take no room.
    for (bool first = true; reason == 0; first = false) {
        if (first || stream->SendTempBufSize + rest > stream->payloadSize) {
            reason = waitForRoom(*slot, ref, mayWait);
            if (reason != 0) break;
            stream = ref.get();
        }
        if (stream->SendTempBufSize + rest <= stream->payloadSize) {
            std::memcpy(stream->SendTempBuf + stream->SendTempBufSize, next, rest);
            stream->SendTempBufSize = static_cast<uint16_t>(stream->SendTempBufSize + rest);
            return size;
        }
        if (!cutFullPackets(*stream, next, rest)) reason = RDT_ER_MEM_INSUFF;
    }
    // What went into packets stays queued however the write ends, and goes out as any accepted bytes do;
    // the caller learns how much that was.
    const int32_t queued = size - static_cast<int32_t>(rest);
    if (queued == 0) RETURN_ERROR(reason);
    LOG_E("%d of %d bytes queued, then %d", queued, size, reason);
    return queued;
}

}  // namespace

}  // namespace pelx::rdt

using namespace pelx;
using namespace pelx::rdt;

int32_t RDT_Write(int32_t rdt_id, const char* data, int32_t size) {
    return writeBytes(rdt_id, data, size, true);
}

int32_t RDT_Write_NoWait(int32_t tag, int32_t rdt_id, const char* data, int32_t size) {
    if (static_cast<uint32_t>(tag) != kCallerTag) return RDT_ER_INVALID_ARG;
    return writeBytes(rdt_id, data, size, false);
}

int32_t RDT_Flush(int32_t rdt_id) {
    const RdtCall call;
    if (!call) RETURN_ERROR(RDT_ER_NOT_INITIALIZED);
    RDTInfo_t* slot = slotOf(rdt_id);
    if (slot == nullptr) RETURN_ERROR(RDT_ER_INVALID_RDT_ID);
    const Lock lock(globalLock());
    Stream* stream = slot->stream;
    if (const int32_t refused = writeRefusal(*slot, stream); refused != 0) RETURN_ERROR(refused);
    if (!__move_tmp_to_SendList(rdt_id, *stream)) RETURN_ERROR(RDT_ER_MEM_INSUFF);
    return 0;
}

void RDT_Write_UrgentData(int32_t tag, int32_t rdt_id, const char* data, int32_t size) {
    if (static_cast<uint32_t>(tag) != kCallerTag) return;
    const RdtCall call;
    RDTInfo_t* slot = call ? slotOf(rdt_id) : nullptr;
    if (slot == nullptr) {
        LOG_E("no stream %d", rdt_id);
        return;
    }
    const Lock lock(globalLock());
    Stream* stream = slot->stream;
    if (const int32_t refused = writeRefusal(*slot, stream); refused != 0) {
        LOG_E("refused %d", refused);
        return;
    }
    if (size <= 0 || data == nullptr || size > stream->payloadSize) {
        LOG_E("size %d refused", size);
        return;
    }
    if (!__move_tmp_to_SendList(rdt_id, *stream)) {
        LOG_E("malloc error!");
        return;
    }
    std::memcpy(stream->SendTempBuf, data, static_cast<size_t>(size));
    stream->SendTempBufSize = static_cast<uint16_t>(size);
    if (!__move_tmp_to_SendList(rdt_id, *stream, RDT_MSG_URGENT_DATA)) {
        stream->SendTempBufSize = 0;
        LOG_E("malloc error!");
    }
}

int32_t RDT_Read(int32_t rdt_id, char* buffer, int32_t size, int32_t timeout_ms) {
    const RdtCall call;
    if (!call) RETURN_ERROR(RDT_ER_NOT_INITIALIZED);
    RDTInfo_t* slot = slotOf(rdt_id);
    if (slot == nullptr) RETURN_ERROR(RDT_ER_INVALID_RDT_ID);
    const Lock lock(globalLock());
    Stream* stream = slot->stream;
    if (slot->bUsed == 0 || stream == nullptr) RETURN_ERROR(RDT_ER_INVALID_RDT_ID);
    if (stream->bRemoteAbort != 0) RETURN_ERROR(RDT_ER_REMOTE_ABORT);
    if (stream->ErrorCode < 0) RETURN_ERROR(stream->ErrorCode);
    if (size < 0 || timeout_ms < 0 || (buffer == nullptr && size > 0)) RETURN_ERROR(RDT_ER_INVALID_ARG);
    if (stream->bLocalAbort != 0) RETURN_ERROR(RDT_ER_LOCAL_ABORT);
    if (stream->bRecvThreadStatus != RDT_THREAD_RUNNING && !hasInOrder(stream->RecvList))
        RETURN_ERROR(RDT_ER_DESTROYED);

    const StreamRef ref{rdt_id, slot->generation};
    const Deadline end = Deadline::after(Millis(timeout_ms));
    Deadline nextCheck = Deadline::after(kSessionCheckPeriod);
    for (;;) {
        const uint32_t seen = slot->dataEvent.notices();
        stream = ref.get();
        if (gInitialied == RDT_STOPPED) RETURN_ERROR(RDT_ER_NOT_INITIALIZED);
        if (stream == nullptr) RETURN_ERROR(ref.goneCode());
        if (stream->bLocalAbort != 0) RETURN_ERROR(RDT_ER_LOCAL_ABORT);
        if (stream->bRemoteAbort != 0) RETURN_ERROR(RDT_ER_REMOTE_ABORT);
        if (stream->bRemoteExitFlag != 0) RETURN_ERROR(RDT_ER_REMOTE_EXIT);
        if (stream->ErrorCode < 0) RETURN_ERROR(stream->ErrorCode);

        const size_t copied =
            copyInOrder(stream->RecvList, reinterpret_cast<uint8_t*>(buffer), static_cast<size_t>(size));
        if (copied == 0 && stream->bRecvThreadStatus != RDT_THREAD_RUNNING && !hasInOrder(stream->RecvList))
            RETURN_ERROR(stream->bRcvEnd != 0 ? RDT_ER_RECV_DATA_END : RDT_ER_DESTROYED);
        if (nextCheck.passed()) {
            nextCheck = Deadline::after(kSessionCheckPeriod);
            if (stream->session.status() < 0 && stream->bRecvThreadStatus == RDT_THREAD_RUNNING) {
                closeReceiveSide(*slot, *stream);
                if (copied == 0) RETURN_ERROR(RDT_ER_DESTROYED);
            }
        }
        if (copied > 0) {
            // Its time-out has backed off while the sender found no room here: it hears of the room now.
            if (stream->RecvList.roomForDropped()) {
                if (!queueAnswerHeader(stream->ack_que, resendRequest(stream->nRemoteIndex)))
                    LOG_E("malloc error!");
                slot->sendEvent.notify();
            }
            return static_cast<int32_t>(copied);
        }
        // An empty buffer waits out its time all the same, as it can never be given anything.
        if (timeout_ms == 0 || end.passed()) RETURN_ERROR(RDT_ER_TIMEOUT);
        waitUnlocked(slot->dataEvent, seen, std::min(end, nextCheck));
    }
}

int32_t RDT_Set_Max_SendBuffer_Size(int32_t rdt_id, int32_t max_size) {
    const RdtCall call;
    if (!call) RETURN_ERROR(RDT_ER_NOT_INITIALIZED);
    RDTInfo_t* slot = slotOf(rdt_id);
    if (slot == nullptr) RETURN_ERROR(RDT_ER_INVALID_RDT_ID);
    const Lock lock(globalLock());
    Stream* stream = slot->stream;
    if (slot->bUsed == 0 || stream == nullptr) RETURN_ERROR(RDT_ER_INVALID_RDT_ID);
    if (stream->ErrorCode < 0) RETURN_ERROR(stream->ErrorCode);
    if (stream->bRecvThreadStatus != RDT_THREAD_RUNNING) RETURN_ERROR(RDT_ER_INVALID_RDT_ID);
    if (stream->bRemoteAbort != 0) RETURN_ERROR(RDT_ER_REMOTE_ABORT);
    stream->nMaxSendBufferSize = max_size;
    slot->roomEvent.notify();
    return 0;
}

namespace {

/// The status that both status calls give; 0 or why not.
int32_t describe(int32_t rdtId, st_Private_RDT_Status& status) {
    const RdtCall call;
    if (!call) RETURN_ERROR(RDT_ER_NOT_INITIALIZED);
    RDTInfo_t* slot = slotOf(rdtId);
    if (slot == nullptr) RETURN_ERROR(RDT_ER_INVALID_RDT_ID);
    const Lock lock(globalLock());
    const Stream* stream = slot->stream;
    if (slot->bUsed == 0 || stream == nullptr) RETURN_ERROR(RDT_ER_INVALID_RDT_ID);
    if (stream->bSendThreadStatus == RDT_THREAD_ENDED && stream->bRecvThreadStatus == RDT_THREAD_ENDED)
        RETURN_ERROR(RDT_ER_DESTROYED);
    status.Timeout =
        static_cast<uint16_t>(kWatchdogSeconds - std::min(stream->bWdtHeartBit, kWatchdogSeconds));
    status.TimeoutThreshold = kWatchdogSeconds;
    status.BufSizeInSendQueue = stream->sendList.BufSizeInSendQueue();
    status.BufSizeInRecvQueue = stream->RecvList.BufSizeInRecvQueue();
    status.WindowSize = stream->window.SendBandWidthCnt;
    return 0;
}

}  // namespace

int32_t RDT_Status_Check(int32_t rdt_id, st_RDT_Status* status) {
    if (status == nullptr) {
        // The stream's own answers come first, as they do for a record that is given.
        st_Private_RDT_Status ignored{};
        const int32_t result = describe(rdt_id, ignored);
        if (result != 0) return result;
        RETURN_ERROR(RDT_ER_INVALID_ARG);
    }
    st_Private_RDT_Status full{};
    const int32_t result = describe(rdt_id, full);
    if (result != 0) return result;
    *status = {full.Timeout, full.TimeoutThreshold, full.BufSizeInSendQueue, full.BufSizeInRecvQueue};
    return 0;
}

int32_t RDT_Private_Status_Check(int32_t tag, int32_t rdt_id, st_Private_RDT_Status* status) {
    if (static_cast<uint32_t>(tag) != kCallerTag) return 0;
    if (status == nullptr) {
        st_Private_RDT_Status ignored{};
        const int32_t result = describe(rdt_id, ignored);
        if (result != 0) return result;
        RETURN_ERROR(RDT_ER_INVALID_ARG);
    }
    const uint16_t number = status->RDTNumber;
    const int32_t result = describe(rdt_id, *status);
    status->RDTNumber = number;
    return result;
}
