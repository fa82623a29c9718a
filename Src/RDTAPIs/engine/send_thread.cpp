// The stream's send thread, "rdt_send": heartbeats and the watchdog, the walk that sends and resends the
// send list within the window, and the answers that wait for it. It holds gRDTGlobalLock for its checks
// and its walk, and lets go of it while it waits.
#include <algorithm>

#include "engine/send_timing.h"
#include "protocol/rdt_log.h"
#include "stream/stream.h"

bool ShouldSendHeartBeat(bool created, uint32_t ms) {
    return created ? ms >= pelx::rdt::kHeartbeatMs : ms >= pelx::rdt::kCreatingHeartbeatMs;
}

bool ShouldCountDownHeartBeat(bool created, uint32_t ms) {
    return created && ms >= pelx::rdt::kHeartbeatMs;
}

namespace pelx::rdt {
namespace {

constexpr uint32_t kAckFlushMs = 100;
/// An end that the peer never answers is given up after this long.
constexpr uint64_t kFinPatienceUs = 5000000;

/// Every packet that is due within the window goes out; the first resend of a walk counts as a loss.
/// nCheckSendQ.
int32_t nCheckSendQ(int32_t rdtId, Stream& stream) {
    const Lock lock(globalLock());
    send_ack_que(stream.ack_que, stream.wire);
    if (!__move_tmp_to_SendList(rdtId, stream)) LOG_E("malloc error!");
    stream.nMinTimeout = INT32_MAX;

    uint64_t now = nowUs();
    SendList& list = stream.sendList;
    if (list.SendQueueCnt() > 0) _RDT_SetDynamicLimit(rdtId, stream, now);
    const uint32_t limit = std::max<uint32_t>(stream.window.SendBandWidthCnt, 1);
    bool lossEvent = false;
    bool backOff = false;
    int32_t result = 0;
    uint32_t position = 0;
    for (auto item = list.items().begin(); item != list.items().end() && position < limit;
         ++item, ++position) {
        const bool isFin = item->Header.MsgType == RDT_MSG_FIN;
        if (isFin && list.SendQueueCnt() > 1) continue;  // the end goes after everything else
        if (isFin && stream.bFINSent == 0) {
            stream.bFINSent = 1;
            stream.finSentTime = now;
        }
        const uint32_t rto = stream.roundTrip.nRTO;
        uint64_t age = 0;
        if (ListItemAge2(*item, now, age) == 0) {
            LOG_W("nCheckSendQ system time backward!!!!!");
            stream.nMinTimeout = 0;
            continue;
        }
        const bool due = age >= rto || item->bForceResend == RDT_RESEND_ASKED ||
                         item->Header.MsgType == RDT_MSG_URGENT_DATA;
        if (!due) {
            stream.nMinTimeout = std::min<int64_t>(stream.nMinTimeout, msUntilDue(age, rto));
            continue;
        }
        if (item->Header.send > 0 && !lossEvent) {
            lossEvent = true;
            backOff = true;
            noteResend(stream.window, item->SendBandWidthCnt, now);
            _RDT_SetDynamicLimit(rdtId, stream, now);
            LOG_D("cwnd lost! ID[%u] CWND [%u] SendQ [%u] RTO[%u]", item->Header.ID.low,
                  stream.window.SendBandWidthCnt, list.SendQueueCnt(), rto);
            if (stream.window.SendBandWidthCnt < position) break;
        } else if (item->Header.send > 0) {
            if (age >= rto) {
                LOG_V("ID[%u] timeout -> resend", item->Header.ID.low);
                backOff = true;
            } else if (item->bForceResend == RDT_RESEND_ASKED) {
                LOG_V("ID[%u] force resend", item->Header.ID.low);
            }
        }
        const auto started = Deadline::Clock::now();
        const AckContext context = stream.ackContext(now);
        const bool sent = &*item == list.firstUnsent() && !isFin ? list.transmitNextUnsent(context)
                                                                 : list.__Send_Data(*item, context);
        if (!sent) {
            result = stream.wire.lastResult;
            LOG_W("__Send_Data error sendList cnt(%u)! %d", list.SendQueueCnt(), result);
            if (result < 0) stream.ErrorCode = result;
            break;
        }
        const auto took =
            std::chrono::duration_cast<std::chrono::microseconds>(Deadline::Clock::now() - started);
        if (static_cast<uint64_t>(took.count()) > kSlowSendUs) {
            now = nowUs();
            noteSlowSend(stream.window, now);
            _RDT_SetDynamicLimit(rdtId, stream, now);
            LOG_D("too slow shrink cwnd [%u] senq [%u] time %u ns", stream.window.SendBandWidthCnt,
                  list.SendQueueCnt(), static_cast<unsigned>(took.count()));
            if (stream.window.SendBandWidthCnt < position) break;
        }
    }
    if (backOff) {
        stream.roundTrip.nRTO = backedOff(stream.roundTrip.nRTO);
        LOG_D("[%s] resend happened, RTO backoff[%u]", __func__, stream.roundTrip.nRTO);
    }
    if (!lossEvent) _RDT_SetDynamicLimit(rdtId, stream, now);
    return result < 0 ? result : 0;
}

/// Waits out one cycle, sending the answers that the dispatch queues, and the acknowledgement that the
/// spacing held back once its time is up.
void waitOutPeriod(RDTInfo_t& slot, Stream& stream, int32_t periodMs) {
    const Deadline end = Deadline::after(Millis(periodMs));
    for (;;) {
        const uint32_t seen = slot.sendEvent.notices();
        send_ack_que(stream.ack_que, stream.wire);
        Deadline wake = end;
        {
            const Lock lock(globalLock());
            if (const auto due = stream.acks.heldBackUntil()) {
                const uint64_t now = nowUs();
                if (now >= *due)
                    stream.acks.sendHeldBack(now, stream.ackPeer(), stream.wire);
                else
                    wake = std::min(wake, Deadline::after(std::chrono::microseconds(*due - now)));
            }
        }
        if (stream.bStopSendThread || end.passed()) return;
        slot.sendEvent.waitForNotice(seen, wake);
    }
}

/// How long the lone FIN has gone unanswered. A clock set back restarts the count instead of reading as
/// an age of centuries.
uint64_t finUnansweredFor(Stream& stream, uint64_t now) {
    if (now < stream.finSentTime) stream.finSentTime = now;
    return now - stream.finSentTime;
}

/// Whether the thread ends now; it says why.
bool endsNow(const char* function, int32_t rdtId, Stream& stream, bool watchdogExpired, bool sendFailed) {
    if (stream.bCreated != 0 && stream.bFlagAllowWrite == 0 && stream.sendList.SendQueueCnt() == 0) {
        LOG_D("[%s][%d] bFlagAllowWrite=0 + ListCount=0", function, rdtId);
    } else if (watchdogExpired) {
        LOG_D("[%s][%d] bWdtHeartBit(%d)!", function, rdtId, stream.bWdtHeartBit);
    } else if (sendFailed) {
        LOG_D("[%s][%d] Session_Write failed!", function, rdtId);
    } else if (stream.bStopSendThread) {
        LOG_D("[%s][%d] Force Stop flag is set!", function, rdtId);
    } else if (stream.bFINSent != 0 && finUnansweredFor(stream, nowUs()) >= kFinPatienceUs) {
        LOG_D("[%s][%d] FIN unanswered!", function, rdtId);
    } else {
        return false;
    }
    return true;
}

}  // namespace

/// The session's connection mode, for the log: the window is the same on every path.
void _RDT_SetDynamicHz(int32_t rdtId, const Stream& stream) {
    st_SInfoEx info{};
    info.size = sizeof info;
    if (PELX_Session_Check_Ex(stream.SID, &info) == 0) LOG_D("RDTID[%d] session mode %u", rdtId, info.Mode);
}

void _RDT_SetDefaultLimit(int32_t rdtId, Stream& stream) {
    _RDT_SetDynamicHz(rdtId, stream);
    startWindow(stream.window, nowUs());
}

void _RDT_SetDynamicLimit(int32_t rdtId, Stream& stream, uint64_t nowUs) {
    updateWindow(stream.window, nowUs, stream.sendList.SendQueueCnt(), rdtId, stream.roundTrip.nRTO);
}

void* _RDTThreadSend(void* argument) {
    RDTInfo_t& slot = *static_cast<RDTInfo_t*>(argument);
    Stream& stream = *slot.stream;
    const auto rdtId = static_cast<int32_t>(&slot - gRDTInfo);
    stream.bSendThreadStatus = RDT_THREAD_RUNNING;
    qova_platform_set_thread_name("rdt_send");
    HeartbeatCycles heartbeat;
    uint32_t flushMs = 0;
    bool sendFailed = false;
    bool watchdogExpired = false;
    for (;;) {
        bool created = false;
        {
            const Lock lock(globalLock());
            created = stream.bCreated != 0;
            if (endsNow(__func__, rdtId, stream, watchdogExpired, sendFailed)) break;
            if (heartbeat.countsDown(created) && countDownWatchdog(stream.bWdtHeartBit)) {
                LOG_W("[%s][%d] bWdtHeartBit(%d)!", __func__, rdtId, stream.bWdtHeartBit);
                stream.bStopRecvThread = true;
                watchdogExpired = true;
                closeReceiveSide(slot, stream);
                stream.session.wake();
            }
            if (!__move_tmp_to_SendList(rdtId, stream)) LOG_E("malloc error!");
        }
        if (heartbeat.sendsHeartbeat(created)) {
            if (__Send_HEARTBIT(slot, stream) < 0) break;
            heartbeat.heartbeatSent();
        }
        const int32_t walked = nCheckSendQ(rdtId, stream);
        if (stream.bStopSendThread) break;
        const int32_t period = cyclePeriodMs(stream.nMinTimeout, created);
        stream.nMinTimeout = period;
        waitOutPeriod(slot, stream, period);
        flushMs += static_cast<uint32_t>(period);
        if (flushMs >= kAckFlushMs) {
            const Lock lock(globalLock());
            stream.acks.flush(stream.ackPeer(), stream.wire);
            flushMs = 0;
        }
        heartbeat.cycleWaited(period);
        if (walked != 0) sendFailed = true;
    }
    // An answer to the peer's end or abort may still wait; it costs nothing to send it.
    send_ack_que(stream.ack_que, stream.wire);
    const Lock lock(globalLock());
    LOG_D("[%s][%d] Exit!", __func__, rdtId);
    stream.bSendThreadStatus = RDT_THREAD_ENDED;
    slot.notifyAll();
    return nullptr;
}

}  // namespace pelx::rdt
