// The sender thread and its send call.
//
// Every 10 ms the pacing sender turns BBR's window into a quota and calls AVAPI_BBR_DoSend with it. IO
// control, answers and the acknowledgement go first and outside the quota: they are small and the peer
// waits for them. Within the quota resends come before new data, so that a frame the peer is missing
// parts of completes before the next one starts. When the window is full, resends still go, and new data
// trickles at half an MSS once a round trip, so that an idle-looking path is probed again.
#include "send/send_engine.h"

#include <algorithm>
#include <array>
#include <cstdio>
#include <mutex>

#include "packet/ack_builder.h"
#include "packet/datagram.h"
#include "pelx/core/session.h"
#include "qova_log.h"
#include "send/send_packet.h"

namespace {

using namespace pelx::av;

constexpr pelx::LogSource kLog{MODULE_AV, "AV"};
constexpr uint64_t kRoundUs = 10000;
constexpr uint64_t kLeastCallGapUs = 5000;
constexpr uint32_t kLeastRestrictMs = 200;
constexpr uint32_t kStatisticPeriodMs = 200;
constexpr uint32_t kRespondStepMs = 250;
constexpr uint32_t kBandwidthStepMs = 1000;
constexpr uint32_t kLogEveryRounds = 100;
// The two weights add up to 10, which the division in stepRespondTime relies on: changing one
// means changing the other, or the average drifts up or down.
constexpr double kOldRespondWeight = 1.5;
constexpr double kSilenceWeight = 8.5;
constexpr uint32_t kUnlimited = UINT32_MAX;
constexpr size_t kThreadNameBytes = 20;

// Saturates instead of wrapping: 70000 becomes 65535, where a plain cast would give 4464 and make
// a silent path look fast.
uint16_t cappedRespond(uint64_t ms) {
    return static_cast<uint16_t>(std::min<uint64_t>(ms, UINT16_MAX));
}

/// While no answer to our statistics comes, the respond time grows, so that resends do not pile up on a
/// path that has gone quiet.
void stepRespondTime(AvSendState& send, uint32_t now) {
    const uint32_t answered = send.m_sRecvStatisticAckTime.load();
    const uint32_t respond = send.respondTimeMs.load();
    if (answered == 0) {
        // With no answer on record, the time since the last step is added on each call, so 200 ms
        // becomes about 450 after one 250 ms step.
        send.respondTimeMs = cappedRespond(uint64_t{respond} + (now - send.m_sCallSendFrmTime250ms));
    } else if (static_cast<int32_t>(send.m_lastSendStatisticTime - answered) > 0 &&
               respond < now - answered) {
        // Reached when the last answer is older than the statistic before the latest one and the
        // silence already exceeds the respond time. The signed difference keeps that order right
        // when the tick counter wraps. A respond time of 100 ms after 600 ms of silence gives (150
        // + 5100) / 10 = 525, close to the silence but never above it.
        send.respondTimeMs = cappedRespond(
            static_cast<uint64_t>((respond * kOldRespondWeight + (now - answered) * kSilenceWeight) / 10));
        send.m_ack_delayed = 1;
    }
    send.m_sCallSendFrmTime250ms = now;
}

void stepBandwidth(AvSendState& send, uint32_t now) {
    // The exchange reads and clears the counter in one step, so bytes acknowledged meanwhile count
    // towards the next period instead of being lost.
    const uint32_t kib = send.m_sAckBytePerSec.exchange(0) >> 10;
    // The first measurement is taken as it is, since averaging it with the starting value would
    // distort it. Later ones are halved with the old estimate: 500 KiB now and 300 before give
    // 400.
    send.m_sEstimatedBandwidth = static_cast<uint16_t>(std::min<uint32_t>(
        send.m_bandwidthMeasured ? (kib + send.m_sEstimatedBandwidth.load()) >> 1 : kib, UINT16_MAX));
    send.m_bandwidthMeasured = true;
    send.m_sCallSendFrmTime1000ms = now;
}

int32_t stoppedBreak(const AVConn* conn) {
    static constexpr const char* kName = "threadBBR";
    if (CheckAvConnForceStoped(conn) != 0) {
        LOG_AT(LEVEL_ERROR, "[%s] [%s] AvConnForceStoped break!\n @%d", kName, kName, __LINE__);
        return 1;
    }
    const AVInfo_t& info = conn->avInfo;
    if (info.m_bExit != 0) {
        LOG_AT(LEVEL_ERROR, "[%s] [%s] PELX_ER_SESSION_CLOSE_BY_REMOTE break!\n @%d", kName, kName, __LINE__);
        return 1;
    }
    if (info.m_bAbortedSess != 0) {
        LOG_AT(LEVEL_ERROR, "[%s] [%s] PELX_ER_REMOTE_TIMEOUT_DISCONNECT break!\n @%d", kName, kName,
               __LINE__);
        return 1;
    }
    if (info.m_bInvalidSID != 0) {
        LOG_AT(LEVEL_ERROR, "[%s] [%s] PELX_ER_INVALID_SID break!\n @%d", kName, kName, __LINE__);
        return 1;
    }
    return 0;
}

/// The avIndex of the lines is not looked up: that takes the index table's lock, which the sender
/// thread must not wait for while a stop that holds the connection lock waits for it.
void logStatistics(AVConn* conn) {
    AVInfo_t& info = conn->avInfo;
    AvSendState& send = info;
    const int32_t sid = info.m_nSID;
    const uint32_t channel = info.ChID;
    // Stands for an index that is not known: the send lines print it as 65535 through the 16-bit
    // cast, the receive lines as -1.
    const int32_t index = -1;
    const auto shortIndex = static_cast<uint16_t>(index);
    // A clean or reset empties the queue and may move the numbering under this lock, so the count
    // and the number read here belong together.
    qova_packet_FifoLock(send.m_pSBlockFIFOAVFrame);
    const uint32_t queued = qova_packet_FifoCount(send.m_pSBlockFIFOAVFrame);
    // m_packetNo is the next number to give out. At 0 the subtraction yields 65535, which is why
    // anyNumbered is kept separately.
    const auto lastSent = static_cast<uint16_t>(send.m_packetNo - 1);
    const bool anyNumbered = send.m_packetNo != 0;
    qova_packet_FifoUnlock(send.m_pSBlockFIFOAVFrame);
    if (queued != 0) {
        LOG_I(
            "[send_statistics] SID[%d] chId[%u] avIndex[%hu], last sent sendPacketNo[%d], "
            "effectiveBandwidth[%huKbps], estimatedLostRate[%hu%%].",
            sid, channel, shortIndex, lastSent, static_cast<uint16_t>(send.m_sEstimatedBandwidth.load() * 8),
            static_cast<uint16_t>(send.m_sPacketLostRate.load()));
    } else if (!anyNumbered) {
        LOG_I("[send_statistics] SID[%d] chId[%u] avIndex[%hu], no AV frame sent", sid, channel, shortIndex);
    } else {
        LOG_I(
            "[send_statistics] SID[%d] chId[%u] avIndex[%hu], last sent sendPacketNo[%d]. Current AV frames "
            "have been ack from remote",
            sid, channel, shortIndex, lastSent);
    }
    // The receive side's figures are the read thread's, under the connection lock: this round goes
    // without them when the lock is taken, rather than wait for it.
    std::unique_lock<pelx::Mutex> held(conn->avConnLock, std::try_to_lock);
    if (!held.owns_lock()) return;
    AvReceiveState& receive = info;
    uint16_t lastAcked = 0;
    const uint16_t lossRate = receive.m_cCurRecvLostRate;
    {
        const pelx::Lock losses(receive.m_lostPacketQueueLock);
        lastAcked = receive.m_clientLastAckRecvPacketNo;
    }
    const uint32_t finished = receive.m_recvAVFrmNo + 1;
    const bool waiting = qova_packet_FifoCount(receive.m_pCBlockFIFONewRecv) != 0;
    const bool nothing = lastAcked == 0xFFFF && receive.m_recvAVFrmNo == kNoFrameYet;
    // The figures are copied by now, so the read thread need not wait for the logging below.
    held.unlock();
    if (waiting) {
        LOG_I(
            "[recv_statistics] SID[%d] chId[%d] avIndex[%d], last acked recvPacketNo[%d], curLostRate[%d%%], "
            "recvFrameNo[%d] is finished.",
            sid, channel, index, lastAcked, lossRate, finished);
    } else if (nothing) {
        LOG_I("[recv_statistics] SID[%d] chId[%d] avIndex[%d], no AV frame received", sid, channel, index);
    } else {
        LOG_I(
            "[recv_statistics] SID[%d] chId[%d] avIndex[%d], last acked recvPacketNo[%d], recvFrameNo[%d] is "
            "finished. No new AV frame incoming",
            sid, channel, index, lastAcked, finished);
    }
}

}  // namespace

namespace pelx::av {

void keepSenderFigures(AVConn* conn) {
    AvSendState& send = sendState(conn);
    const uint32_t now = qova_platform_GetTickCount();
    // dueStatistic moves the same timestamp when a statistic rides on a frame packet, so a
    // datagram of its own goes out only if none did for 200 ms.
    if (conn->avInfo.bResend != 0 && now - send.m_sendStatisticTime >= kStatisticPeriodMs) {
        const AVStatistic statistic{.nTimestamp = static_cast<uint16_t>(now),
                                    .nRespondTime = send.respondTimeMs.load()};
        std::array<uint8_t, sizeof(AVNewPacketHead) + sizeof(AVStatistic)> datagram{};
        uint16_t serial = 0;
        _getSerialNo(&send, &serial);
        writeDatagram(conn, datagram.data(), writeStatistic(datagram, serial, statistic));
        // The old time must be saved before it is overwritten: stepRespondTime compares the last
        // answer with this earlier statistic, which leaves the latest one time to be answered.
        send.m_lastSendStatisticTime = send.m_sendStatisticTime;
        send.m_sendStatisticTime = now;
    }
    // The first call only starts both clocks. Without that, the first step would add the whole
    // distance from their initial value to the respond time.
    if (!send.m_bookkeepingStarted) {
        send.m_bookkeepingStarted = true;
        send.m_sCallSendFrmTime250ms = send.m_sCallSendFrmTime1000ms = now;
        return;
    }
    if (now - send.m_sCallSendFrmTime250ms >= kRespondStepMs) stepRespondTime(send, now);
    if (now - send.m_sCallSendFrmTime1000ms >= kBandwidthStepMs) stepBandwidth(send, now);
}

}  // namespace pelx::av

int32_t _sendAVIOFrameACK(AVConn* conn) {
    AvSendState& send = sendState(conn);
    std::array<uint8_t, sizeof(AVNewPacketHead) + kNewPacketBodyBytes> datagram{};
    const size_t size = buildAcknowledgement(receiveState(conn), send, send.respondTimeMs.load(),
                                             qova_platform_GetTickCount(), datagram);
    return size == 0 ? 0 : writeDatagram(conn, datagram.data(), size);
}

int32_t AVAPI_BBR_DoSend(PacingSender* /*sender*/, uint32_t quota, uint32_t* sent, void* argument) {
    auto* conn = static_cast<AVConn*>(argument);
    AvSendState& send = sendState(conn);
    const uint64_t nowUs = GetTimeInMicroSecond();
    // A refused call leaves the timestamp and *sent alone, so repeated early calls do not push the
    // next permitted one further away.
    if (send.last_try_send_time != 0 && nowUs - send.last_try_send_time <= kLeastCallGapUs) return -1;
    send.last_try_send_time = nowUs;

    _sendIOorIOInnerFrame(conn, quota);
    _sendStatisticOrLoginAck(conn);
    uint32_t resent = 0;
    uint32_t fresh = 0;
    if (conn->avInfo.bResend != 0) {
        _sendAVIOFrameACK(conn);
        if (quota > 0) {
            resent = _resendAVFrameFifo(conn, quota);
            // Resends may overrun the quota, and the unsigned subtraction would then wrap to a
            // huge budget. Of 3000, 1200 resent leave 1800, while 3200 leave 0. The call is made
            // even with 0, for the bookkeeping.
            fresh = _sendAVFrameFifo(conn, resent < quota ? quota - resent : 0);
        } else {
            const uint32_t half = GetMss(&send.m_bbr) / 2;
            resent = _resendAVFrameFifo(conn, half);
            const uint32_t now = qova_platform_GetTickCount();
            const uint32_t wait = std::max<uint32_t>(send.respondTimeMs.load(), kLeastRestrictMs);
            uint32_t allowed = 0;
            if (now - send.m_restrict_send_time > wait) {
                // The timer restarts even when resends have used up the half MSS, in which case
                // new data waits another full period.
                send.m_restrict_send_time = now;
                if (resent < half) allowed = half;
            }
            fresh = _sendAVFrameFifo(conn, allowed);
        }
    } else {
        // Without resend mode neither walk is bound by the quota, and no acknowledgement is built.
        fresh = _sendAVFrameFifo(conn, kUnlimited);
        resent = _resendAVFrameFifo(conn, kUnlimited);
    }
    const uint32_t total = fresh + resent;
    // Added to the caller's total, not assigned, so the caller must initialise it. IO, answers and
    // acknowledgements are not in it.
    if (sent != nullptr) *sent += total;
    send.m_fifo_av_frame_in_use_by_send_thread = false;
    // The cap keeps a large total from turning negative and reading as the refusal -1.
    return static_cast<int32_t>(std::min<uint32_t>(total, INT32_MAX));
}

void* threadBBR(void* argument) {
    auto* conn = static_cast<AVConn*>(argument);
    AvSendState& send = sendState(conn);
    char name[kThreadNameBytes];
    std::snprintf(name, sizeof(name), "%s[%d][%d]", "threadBBR", conn->avInfo.m_nSID, conn->avInfo.ChID);
    qova_platform_set_thread_name(name);
    for (;;) {
        const uint64_t started = GetTimeInMicroSecond();
        ++send.m_senderRounds;
        BBR* bbr = &send.m_bbr;
        // Calls AVAPI_BBR_DoSend, the registered send function, on this thread.
        const bool limited = TrySend(&send.m_sender, GetCwnd(bbr), GetPacingRate(bbr), GetInFlight(bbr),
                                     GetMss(bbr), started, GetMinRTT(bbr));
        // Tells BBR that the sending rate now reflects a lack of data or the deliberately small
        // probing window, so that low samples are not taken for the path's bandwidth.
        if (limited || GetMode(bbr) == BBR_PROBE_RTT) OnAppLimited(bbr);
        // Checked after the send, so one more round may run once a stop is flagged: the
        // connection's state has to live until the thread is joined.
        if (stoppedBreak(conn) != 0) break;
        // Logs in rounds 1, 101, 201 and so on, about once a second at 10 ms a round.
        if (send.m_senderRounds % kLogEveryRounds == 1) logStatistics(conn);
        const int32_t status = PELX_Check_Session_Status(conn->avInfo.m_nSID);
        if (status < 0) {
            LOG_V("[PELX_Check_Session_Status] threadBBR break: ret[%d] %d %s\n", status, __LINE__, __func__);
            break;
        }
        const uint64_t took = GetTimeInMicroSecond() - started;
        // Sleeps only for the rest of the round: 3 ms of work leave 7. A longer round is followed
        // by the next at once, and the check keeps the subtraction from wrapping.
        if (took < kRoundUs) qova_platform_usleep(static_cast<int32_t>(kRoundUs - took));
    }
    // No more packets go out from here, so waiting calls are woken to look at the connection again
    // rather than sleep out their step.
    avWakeSendWaiters(conn);
    return nullptr;
}

// Change the state first, then call this: a woken call such as _avNewServResetBuffer rechecks its
// conditions and waits on if it finds nothing changed.
void avWakeSendWaiters(AVConn* conn) {
    conn->sendWaiters.notify();
}
