// The stream's receive thread, "rdt_schl_recv", and the dispatch of each datagram it reads, which runs
// wholly under gRDTGlobalLock.
#include "engine/outbox.h"
#include "protocol/rdt_log.h"
#include "reliability/sender_acks.h"
#include "schl_internal.h"
#include "stream/stream.h"

namespace pelx::rdt {
namespace {

constexpr auto kRetryAfterFailure = Millis(50);

/// Any sign of life from the peer gives it the watchdog's time again.
void armWatchdog(Stream& stream) {
    stream.bWdtHeartBit = stream.bLocalDestroy != 0 ? kWatchdogWhileDestroying : kWatchdogSeconds;
}

/// Queues the answer of a heartbeat, FIN or abort for the send thread.
void __Send_ACK(Stream& stream, const RDTPacketHead_t& head) {
    if (!queueAnswerHeader(stream.ack_que, answerHeaderFor(head, stream.nRemoteIndex)))
        LOG_E("malloc error!");
}

enum class Heard : uint8_t { kTaken, kOtherStream, kEndedStreamsPeer };

/// Learns the index of the peer's stream from its heartbeat, and tells a heartbeat of another stream.
Heard learnRemoteIndex(Stream& stream, const RDTPacketHead_t& head) {
    const auto announced = announcedIndex(head);
    if (!announced) return Heard::kTaken;
    // The last stream's peer may still be talking: it is neither this stream's peer nor heard from.
    const uint8_t lastRemoteIndex = lastRemoteIndexOf(stream);
    if (lastRemoteIndex != 0 && *announced == lastRemoteIndex) return Heard::kEndedStreamsPeer;
    if (stream.bGotRemoteIndex != 0)
        return *announced == stream.nRemoteIndex ? Heard::kTaken : Heard::kOtherStream;
    stream.nRemoteIndex = *announced;
    stream.bGotRemoteIndex = 1;
    LOG_D("nRemoteIndex %u is set lastRemoteIndex %u", stream.nRemoteIndex, lastRemoteIndex);
    return Heard::kTaken;
}

void dataArrived(RDTInfo_t& slot, Stream& stream, const Datagram& datagram) {
    armWatchdog(stream);
    const bool wasHeldBack = stream.acks.heldBackUntil().has_value();
    const Kept kept =
        handle_RDT_MSG_DATA(datagram, stream.RecvList, stream.acks, nowUs(), stream.ackPeer(), stream.wire);
    // A reader can only go on once the packet that it waits for is there.
    if (kept == Kept::kStored && stream.RecvList.holds(stream.RecvList.RecvID())) slot.dataEvent.notify();
    // The send thread sends what was queued, and what the spacing held back once its time is up.
    if (datagram.head.MsgType == RDT_MSG_URGENT_DATA || stream.remoteRevVersion < kFirstCumulativeRevision ||
        (!wasHeldBack && stream.acks.heldBackUntil()))
        slot.sendEvent.notify();
}

/// What the acknowledgement lets out waits in the outbox until the lock is let go.
void acknowledgementArrived(RDTInfo_t& slot, Stream& stream, const Datagram& datagram, int32_t rdtId,
                            Outbox& outbox) {
    const RDTPacketHead_t& head = datagram.head;
    const AckContext context{stream.window.SendBandWidthCnt, nowUs(), stream.roundTrip, outbox};
    if (head.MsgType == RDT_MSG_DATA_SACK2) {
        if (!handle_RDT_MSG_DATA_SACK2(datagram, rdtId, stream.sendList, context)) return;
    } else if (head.MsgType == RDT_MSG_DATA_ACK2) {
        handle_RDT_MSG_DATA_ACK2(head, stream.sendList, context);
    } else {
        handle_RDT_MSG_DATA_ACK(head, stream.remoteRevVersion, stream.sendList, context);
    }
    armWatchdog(stream);
    slot.roomEvent.notify();
}

void handle_RDT_MSG_HEARTBIT(RDTInfo_t& slot, Stream& stream, const RDTPacketHead_t& head) {
    stream.remoteRevVersion = head.RevVersion;
    stream.bRecvHeartBit = 1;
    armWatchdog(stream);
    __Send_ACK(stream, head);
    slot.sendEvent.notify();
}

void handle_RDT_MSG_HEARTBIT_ACK(Stream& stream) {
    armWatchdog(stream);
    stream.bWdtHeartBitAck = kWatchdogSeconds;
}

void handle_RDT_MSG_FIN(Stream& stream, const RDTPacketHead_t& head) {
    if (stream.bCreated == 0) return;
    __Send_ACK(stream, head);
    stream.bRcvEnd = 1;
    stream.finStatus |= kPeerFinArrived;
    if (stream.finStatus == (kPeerFinArrived | kOwnFinAcknowledged)) {
        stream.sendList.___ListItem_SendList_RemovebyType(RDT_MSG_FIN);
        stream.bStopRecvThread = true;
    }
    stream.bStopSendThread = true;
}

void handle_RDT_MSG_FIN_ACK(Stream& stream) {
    stream.sendList.___ListItem_SendList_RemovebyType(RDT_MSG_FIN);
    stream.finStatus |= kOwnFinAcknowledged;
    if (stream.bCreated == 0) return;
    if (stream.finStatus == (kPeerFinArrived | kOwnFinAcknowledged)) stream.bStopRecvThread = true;
    stream.bStopSendThread = true;
}

void handle_RDT_MSG_ABORT(Stream& stream, const RDTPacketHead_t& head) {
    __Send_ACK(stream, head);
    stream.bRemoteAbort = 1;
    stream.bStopSendThread = true;
}

void handle_RDT_MSG_ABORT_ACK(Stream& stream) {
    stream.sendList.___ListItem_SendList_RemovebyType(RDT_MSG_ABORT);
    stream.bStopRecvThread = true;
}

void handle_RDT_MSG_QUIT(Stream& stream) {
    LOG_D("RDT_MSG_QUIT!");
    stream.bStopSendThread = true;
    stream.sendList.___ListItem_SendList_RemovebyType(RDT_MSG_FIN);
}

/// The handlers of every type, by the protocol's table.
void dispatch(RDTInfo_t& slot, Stream& stream, const Datagram& datagram, int32_t rdtId, Outbox& outbox) {
    const RDTPacketHead_t& head = datagram.head;
    switch (head.MsgType) {
        case RDT_MSG_HEARTBIT:
            handle_RDT_MSG_HEARTBIT(slot, stream, head);
            break;
        case RDT_MSG_HEARTBIT_ACK:
            handle_RDT_MSG_HEARTBIT_ACK(stream);
            break;
        case RDT_MSG_DATA:
        case RDT_MSG_URGENT_DATA:
            dataArrived(slot, stream, datagram);
            break;
        case RDT_MSG_DATA_ACK:
        case RDT_MSG_URGENT_DATA_ACK:
        case RDT_MSG_DATA_SACK2:
        case RDT_MSG_DATA_ACK2:
            acknowledgementArrived(slot, stream, datagram, rdtId, outbox);
            break;
        case RDT_MSG_FIN:
            handle_RDT_MSG_FIN(stream, head);
            break;
        case RDT_MSG_FIN_ACK:
            handle_RDT_MSG_FIN_ACK(stream);
            break;
        case RDT_MSG_ABORT:
            handle_RDT_MSG_ABORT(stream, head);
            break;
        case RDT_MSG_ABORT_ACK:
            handle_RDT_MSG_ABORT_ACK(stream);
            break;
        case RDT_MSG_QUIT:
            handle_RDT_MSG_QUIT(stream);
            break;
        case RDT_MSG_EXIT:
            stream.bRemoteExitFlag = 1;
            stream.bStopRecvThread = true;
            break;
        case RDT_MSG_NEED_DTLS:
            stream.remote_is_schl = true;
            break;
        default:
            LOG_W("[%s][%d] MsgType Unknown!! %u", __func__, rdtId, head.MsgType);
            break;
    }
    slot.roomEvent.notify();
}

/// The stream that a message is for: the RDT ID of the reading stream, or -1. Only one stream carries a
/// (SID, channel) pair, so a message that names another index is for an earlier stream of the pair.
int32_t findMatchRDTInfo(const RDTInfo_t& slot, const RDTPacketHead_t& head) {
    if (const auto addressed = addressedIndex(head); addressed && *addressed != slot.nSpecificID) return -1;
    return static_cast<int32_t>(&slot - gRDTInfo);
}

/// RDTRecvCB: one datagram that the stream's channel brought.
void RDTRecvCB(RDTInfo_t& slot, Stream& stream, Bytes bytes, Outbox& outbox) {
    const auto datagram = parseDatagram(bytes);
    if (!datagram) return;
    const RDTPacketHead_t& head = datagram->head;
    const Lock lock(globalLock());
    const int32_t rdtId = findMatchRDTInfo(slot, head);
    if (rdtId < 0) {
        LOG_V("[_RDTThreadRecv X] %d Cannot find index! Reserved %u MsgType %u SID %d CHID %u",
              static_cast<int32_t>(&slot - gRDTInfo), head.Reserved, head.MsgType, stream.SID, stream.ChID);
        return;
    }
    if (stream.bRecvThreadStatus == RDT_THREAD_ENDED) return;
    if (const Heard heard = learnRemoteIndex(stream, head); heard != Heard::kTaken) {
        LOG_V("[_RDTThreadRecv X] %d Cannot find index! Reserved %u MsgType %u SID %d CHID %u", rdtId,
              head.Reserved, head.MsgType, stream.SID, stream.ChID);
        if (heard == Heard::kEndedStreamsPeer) __Send_ABORT_To(stream, head.Reserved);
        return;
    }
    if (!stream.bStopRecvThread) {
        if (stream.bRemoteAbort != 0) {
            LOG_D("Force Stop flag is set!");
            stream.bStopSendThread = true;
        } else if (stream.bCreated != 0 && stream.bWdtHeartBit == 0) {
            LOG_D("bWdtHeartBit timeout!");
            stream.bStopSendThread = true;
        } else if (stream.bLocalAbort != 0) {
            LOG_D("Local call RDT_Abort()!");
            stream.bStopSendThread = true;
        } else {
            dispatch(slot, stream, *datagram, rdtId, outbox);
            if (!stream.bStopSendThread && !stream.bStopRecvThread) return;
        }
    }
    closeReceiveSide(slot, stream);
    __Send_QUIT(stream);
}

bool endsTheSession(int32_t result) {
    return result == PELX_ER_SESSION_CLOSE_BY_REMOTE || result == PELX_ER_REMOTE_TIMEOUT_DISCONNECT ||
           result == PELX_ER_INVALID_SID || result == PELX_ER_NOT_INITIALIZED;
}

}  // namespace

void closeReceiveSide(RDTInfo_t& slot, Stream& stream) {
    if (stream.bRecvThreadStatus != RDT_THREAD_ENDED)
        LOG_D("[%s][%d] Exit!", __func__, static_cast<int32_t>(&slot - gRDTInfo));
    stream.bRecvThreadStatus = RDT_THREAD_ENDED;
    stream.bStopSendThread = true;
    slot.notifyAll();
}

void* _RDT_sCHL_Receive_Thread(void* argument) {
    RDTInfo_t& slot = *static_cast<RDTInfo_t*>(argument);
    Stream& stream = *slot.stream;
    qova_platform_set_thread_name("rdt_schl_recv");
    uint8_t buffer[kReceiveBytes];
    Outbox outbox(stream);
    while (!stream.bStopRecvThread) {
        // The secure channel exists before this thread starts and is ended after it. Either read waits
        // only for a datagram, the end of the session, or the stop flag with the channel woken: whoever
        // stops this thread wakes it, so a time-out would only poll.
        const int32_t result =
            stream.sChl != nullptr
                ? secureRead(*stream.sChl, buffer, Deadline::never(), &stream.bStopRecvThread)
                : stream.session.read(buffer, Deadline::never(), nullptr, &stream.bStopRecvThread);
        if (result > 0) {
            RDTRecvCB(slot, stream, Bytes(buffer, static_cast<size_t>(result)), outbox);
            outbox.sendFramed();
            continue;
        }
        if (result == 0 || (result == PELX_ER_TIMEOUT && stream.sChl == nullptr)) continue;
        LOG_D("[%s] sCHL read = %d @%d", __func__, result, __LINE__);
        if (endsTheSession(result)) {
            // Readers and writers learn of it now, not when the watchdog runs out.
            const Lock lock(globalLock());
            closeReceiveSide(slot, stream);
            break;
        }
        slot.dataEvent.waitForNotice(slot.dataEvent.notices(), Deadline::after(kRetryAfterFailure));
    }
    return nullptr;
}

}  // namespace pelx::rdt
