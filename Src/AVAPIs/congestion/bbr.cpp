// The life of a BBR instance and the events that feed it: sends and resends from the sender thread,
// acknowledgements from the receive thread, resets from whichever thread cleans the buffers. Every
// function takes the instance's lock, so that each one sees a whole update.
//
// A send records what had been delivered when the packet left; the acknowledgement that covers it tells
// how much was delivered since, and how long that took: a delivery rate and a round trip, from which
// the model (bbr_model.cpp) moves on.
#include <cinttypes>
#include <cstdio>

#include "congestion/bbr_model.h"

namespace {

constexpr uint32_t kMaxSeq = 0xFFFF;
constexpr uint32_t kDebugHeaderEvery = 20;
constexpr uint64_t kBytesPerSecondOfBw = 15625;  // 10^6 / 2^20 = 15625 / 2^14
constexpr uint32_t kBytesPerSecondShift = 14;

/// Lines printed by DebugInfo, for its header.
std::atomic<uint32_t> gDebugLines{0};

uint32_t bytesPerSecond(uint32_t bw) {
    return static_cast<uint32_t>((uint64_t{bw} * kBytesPerSecondOfBw) >> kBytesPerSecondShift);
}

uint32_t percent(uint32_t gain) {
    return gain * 100 / 256;
}

/// STARTUP, with every figure zero.
void startAfresh(BBR& bbr) {
    static_cast<pelx::BBRModel&>(bbr) = pelx::BBRModel{};
    bbr.m_mode = BBR_STARTUP;
    bbr.m_mss = pelx::kBbrMss;
    bbr.m_pacingGain = BBR_HIGH_GAIN;
    bbr.m_cwndGain = BBR_HIGH_GAIN;
    bbr.m_idleStart = true;
    minmax_reset(&bbr.m_btlBwMaxFilter, 0, 0);
    pelx::bbr::SetPacingRate(bbr);
}

}  // namespace

void InitBBR(BBR* bbr) {
    const pelx::Lock lock(bbr->lock);
    pelx::InitSampleRecorder(&bbr->m_sampleRecorder);
    startAfresh(*bbr);
    bbr->m_lastCwnd = pelx::kBbrInitialCwndMss * bbr->m_mss;
}

void ResetBBR(BBR* bbr) {
    const pelx::Lock lock(bbr->lock);
    pelx::ResetSampleRecorder(&bbr->m_sampleRecorder);
    startAfresh(*bbr);
    pelx::bbr::SetCwnd(*bbr);
}

void DeinitBBR(BBR* bbr) {
    const pelx::Lock lock(bbr->lock);
    pelx::DeinitSampleRecorder(&bbr->m_sampleRecorder);
}

void OnSend(BBR* bbr, uint32_t seq, uint32_t size, uint64_t now) {
    if (seq > kMaxSeq) return;
    const pelx::Lock lock(bbr->lock);
    if (bbr->m_deliveredStamp == 0) bbr->m_deliveredStamp = now;
    const SampleInfo sample{false, seq, size, now, bbr->m_delivered, bbr->m_deliveredStamp};
    // Without memory for its sample the packet is still sent; it only measures nothing.
    if (!pelx::SampleRecorder_Add(&bbr->m_sampleRecorder, sample)) return;
    bbr->m_lastSendInfo = sample;
}

void OnReSend(BBR* bbr, uint32_t seq, uint64_t /*now*/) {
    if (seq > kMaxSeq) return;
    const pelx::Lock lock(bbr->lock);
    pelx::SampleRecorder_Update(&bbr->m_sampleRecorder, static_cast<uint16_t>(seq));
}

void OnACK(BBR* bbr, uint16_t seq, uint16_t seq_end, uint64_t now, uint16_t lost_count,
           const uint16_t* lost_array) {
    const pelx::Lock lock(bbr->lock);
    const std::span<const uint16_t> lost(lost_array, lost_array != nullptr ? lost_count : 0);
    SampleInfo sample;
    const uint32_t delivered = pelx::SampleRecorder_Pop(&bbr->m_sampleRecorder, seq, seq_end, lost, &sample);
    bbr->m_delivered += delivered;
    bbr->m_deliveredStamp = now;
    if (delivered == 0) return;
    bbr->m_lost += uint64_t{lost_count} * pelx::kBbrLostPacketBytes;
    bbr->m_lastAckInfo = sample;
    pelx::bbr::UpdateModel(*bbr, now);
}

void OnAppLimited(BBR* bbr) {
    const pelx::Lock lock(bbr->lock);
    bbr->m_appLimitedUntil = bbr->m_delivered + pelx::bbr::inFlight(*bbr);
}

void CheckTimeout(BBR* bbr, uint64_t now, uint64_t interval) {
    const pelx::Lock lock(bbr->lock);
    bbr->m_lost += pelx::SampleRecorder_ClearTimeOut(&bbr->m_sampleRecorder, now, interval);
}

void SetMss(BBR* bbr, uint32_t mss) {
    const pelx::Lock lock(bbr->lock);
    bbr->m_mss = mss;
}

void SetNotifier(BBR* bbr, BBRSendNotifier notifier, void* userData) {
    const pelx::Lock lock(bbr->lock);
    bbr->m_funcSendNotifier = notifier;
    bbr->m_sendNotifierUserData = userData;
}

// The getters lock too: the lock is a leaf and free of contention but for an acknowledgement's update.

BBRMode GetMode(BBR* bbr) {
    const pelx::Lock lock(bbr->lock);
    return bbr->m_mode;
}

uint32_t GetMss(BBR* bbr) {
    const pelx::Lock lock(bbr->lock);
    return bbr->m_mss;
}

uint32_t GetPacingRate(BBR* bbr) {
    const pelx::Lock lock(bbr->lock);
    return bbr->m_lastPacingRate;
}

uint32_t GetCwnd(BBR* bbr) {
    const pelx::Lock lock(bbr->lock);
    return bbr->m_lastCwnd;
}

uint32_t GetMinRTT(BBR* bbr) {
    const pelx::Lock lock(bbr->lock);
    return bbr->m_minRTT;
}

uint32_t GetLastBw(BBR* bbr) {
    const pelx::Lock lock(bbr->lock);
    return bbr->m_lastBw;
}

uint32_t GetLastRtt(BBR* bbr) {
    const pelx::Lock lock(bbr->lock);
    return bbr->m_lastRtt;
}

uint32_t GetMaxBw(BBR* bbr) {
    const pelx::Lock lock(bbr->lock);
    return pelx::bbr::maxBw(*bbr);
}

uint32_t GetBw(BBR* bbr) {
    const pelx::Lock lock(bbr->lock);
    return pelx::bbr::bandwidth(*bbr);
}

uint32_t GetInFlight(BBR* bbr) {
    const pelx::Lock lock(bbr->lock);
    return static_cast<uint32_t>(pelx::bbr::inFlight(*bbr));
}

uint32_t GetDebugInfo(BBR* bbr, BBR_Debug_Info* info) {
    const pelx::Lock lock(bbr->lock);
    const auto inFlight = static_cast<uint32_t>(pelx::bbr::inFlight(*bbr));
    *info = BBR_Debug_Info{bbr->m_minRTT, bytesPerSecond(bbr->m_lastBw), bbr->m_lastRtt, bbr->m_lastCwnd,
                           inFlight};
    return inFlight;
}

void DebugInfo(BBR* bbr, uint64_t now) {
    const pelx::Lock lock(bbr->lock);
    if (gDebugLines.fetch_add(1) % kDebugHeaderEvery == 0) {
        std::printf(
            "%-14s %8s %4s %4s %4s %3s %8s %6s %2s %8s %10s %10s %10s %2s %10s %10s %2s %10s %10s %12s\n",
            "bbr", "gap_us", "mode", "pg%", "cg%", "cyc", "minrtt", "rounds", "rs", "lastrtt", "last_Bps",
            "max_Bps", "full_Bps", "fc", "cwnd", "pacing", "lt", "lt_Bps", "inflight", "lost");
    }
    const uint64_t gap = bbr->m_lastDebugStamp != 0 ? now - bbr->m_lastDebugStamp : 0;
    bbr->m_lastDebugStamp = now;
    std::printf("%-14p %8" PRIu64
                " %4u %4u %4u %3u %8u %6u %2d %8u %10u %10u %10u %2u %10u %10u %2d %10u %10" PRIu64
                " %12" PRIu64 "\n",
                static_cast<void*>(bbr), gap, static_cast<unsigned>(bbr->m_mode), percent(bbr->m_pacingGain),
                percent(bbr->m_cwndGain), bbr->m_cycleIdx, bbr->m_minRTT, bbr->m_rttCount,
                static_cast<int>(bbr->m_roundStart), bbr->m_lastRtt, bytesPerSecond(bbr->m_lastBw),
                bytesPerSecond(pelx::bbr::maxBw(*bbr)), bytesPerSecond(bbr->m_fullBw), bbr->m_fullBwCount,
                bbr->m_lastCwnd, bbr->m_lastPacingRate, static_cast<int>(bbr->m_ltUseBw),
                bytesPerSecond(bbr->m_ltBw), pelx::bbr::inFlight(*bbr), bbr->m_lost);
    std::fflush(stdout);
}
