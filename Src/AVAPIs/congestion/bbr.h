// BBR congestion control of one packet-protocol connection: the model of the path (bottleneck rate and
// round trip) and the window and pacing rate it gives. The sender thread reports sends and reads the
// figures, the receive thread reports acknowledgements; the instance's lock serialises them.
#pragma once

#include <cstdint>
#include <span>

#include "congestion/minmax.h"
#include "congestion/sample_recorder.h"
#include "sync.h"

/// Every figure of the model is a constant of the wire's behaviour; they are exported for inspection.
PELX_BEGIN_EXPORTS

extern const uint32_t BBR_BW_RTTS;            ///< round trips of the bandwidth filter's window
extern const uint32_t BBR_MIN_RTT_WIN_SEC;    ///< lifetime of the minimum round trip
extern const uint32_t BBR_PROBE_RTT_MODE_MS;  ///< least time in PROBE_RTT
extern const uint32_t BBR_HIGH_GAIN;          ///< STARTUP gains, 2.89 in 1/256
extern const uint32_t BBR_DRAIN_GAIN;         ///< DRAIN pacing gain, 0.34
extern const uint32_t BBR_CWND_GAIN;          ///< PROBE_BW window gain, 2.0
extern const uint32_t BBR_PACING_GAIN[8];     ///< PROBE_BW pacing-gain cycle
extern const uint32_t BBR_CWND_MIN_TARGET;    ///< least window and pacing rate, in MSS
extern const uint32_t BBR_FULL_BW_THRESH;     ///< growth of 1.25 that counts as growth
extern const uint32_t BBR_FULL_BW_COUNT;      ///< round trips without growth that fill the pipe
extern const uint32_t BBR_LT_INTVL_MIN_RTTS;  ///< least round trips of a long-term interval
extern const uint32_t BBR_LT_LOSS_THRESH;     ///< loss (of 256) that lets a long-term interval end
extern const uint32_t BBR_LT_BW_RATIO;        ///< two interval rates agree within this much of 256 ...
extern const uint32_t BBR_LT_BW_DIFF;         ///< ... or within this many bytes per second
extern const uint32_t BBR_LT_BW_MAX_RTTS;     ///< round trips after which the long-term rate is dropped
extern const uint32_t bbr_min_tso_rate;
extern const uint32_t bbr_cycle_rand;

PELX_END_EXPORTS

enum BBRMode : uint32_t { BBR_STARTUP = 0, BBR_DRAIN = 1, BBR_PROBE_BW = 2, BBR_PROBE_RTT = 3 };

/// The figures that the connection's status shows.
struct BBR_Debug_Info {
    uint32_t m_minRTT;    ///< µs
    uint32_t m_lastBw;    ///< bytes per second
    uint32_t m_lastRtt;   ///< µs
    uint32_t m_lastCwnd;  ///< bytes
    uint32_t m_inflight;  ///< bytes
};

struct BBR;
using BBRSendNotifier = void (*)(BBR* bbr, void* userData);

namespace pelx {

inline constexpr uint32_t kBbrMss = 14300;  ///< not a packet: the block in which windows are counted
inline constexpr uint32_t kBbrInitialCwndMss = 100;
inline constexpr uint32_t kBbrLostPacketBytes = 1024;

/// The plain figures of the model, which a reset sets to zero in one step.
///
/// Units: times in µs of the time of day; bandwidth in bytes per µs scaled by 2^20; gains in 1/256;
/// windows, amounts in flight and losses in bytes; sequence numbers are 16-bit packet numbers.
struct BBRModel {
    BBRMode m_mode;
    uint32_t m_mss;
    uint32_t m_pacingGain;
    uint32_t m_cwndGain;
    uint32_t m_cycleIdx;
    uint32_t m_minRTT;    ///< 0 until the first sample
    uint32_t m_rttCount;  ///< round trips counted
    uint64_t m_minRTTStamp;
    uint64_t m_cycleStamp;
    uint64_t m_probeRTTDoneStamp;
    uint16_t m_currentRoundTripEnd;  ///< the packet whose acknowledgement ends the round
    bool m_roundStart;
    bool m_idleStart;  ///< until the first update of the minimum round trip
    bool m_probeRTTRoundDone;
    bool m_restoreCwnd;
    uint32_t m_fullBw;
    uint32_t m_fullBwCount;
    uint32_t m_priorCwnd;
    uint32_t m_lastCwnd;        ///< the window handed out
    uint32_t m_lastPacingRate;  ///< bytes per second
    uint64_t m_appLimitedUntil;
    uint64_t m_delivered;  ///< bytes acknowledged so far
    uint64_t m_deliveredStamp;
    uint64_t m_lost;  ///< bytes
    bool m_ltUseBw;
    bool m_ltIsSampling;
    uint32_t m_ltRTTCnt;
    uint32_t m_ltBw;
    uint64_t m_ltLastDelivered;
    uint64_t m_ltLastStamp;
    uint64_t m_ltLastLost;
    uint32_t m_lastBw;   ///< latest bandwidth sample
    uint32_t m_lastRtt;  ///< latest round-trip sample
    SampleInfo m_lastAckInfo;
    SampleInfo m_lastSendInfo;
    minmax m_btlBwMaxFilter;
    BBRSendNotifier m_funcSendNotifier;
    void* m_sendNotifierUserData;
    uint64_t m_lastSendNotifyStamp;
    uint64_t m_lastDebugStamp;
};

}  // namespace pelx

/// One a connection. Constructed with its connection; InitBBR gives it its first state.
struct BBR : pelx::BBRModel {
    pelx::SampleRecorder m_sampleRecorder;
    pelx::Mutex lock;
};

PELX_BEGIN_EXPORTS

/// STARTUP with a window of 100 MSS and the least pacing rate.
void InitBBR(BBR* bbr);

/// STARTUP again with no sample held and the least window; under the lock, from any thread.
void ResetBBR(BBR* bbr);

/// Frees the samples.
void DeinitBBR(BBR* bbr);

/// A first transmission of packet `seq` (above 0xFFFF: ignored) of `size` bytes at `now` µs.
void OnSend(BBR* bbr, uint32_t seq, uint32_t size, uint64_t now);

/// Packet `seq` was sent again, so its sample no longer times a round trip.
void OnReSend(BBR* bbr, uint32_t seq, uint64_t now);

/// An acknowledgement: cumulative number `seq`, newest number seen `seq_end`, and the offsets from
/// `seq` of the packets still missing, in ascending order.
void OnACK(BBR* bbr, uint16_t seq, uint16_t seq_end, uint64_t now, uint16_t lost_count,
           const uint16_t* lost_array);

/// The sender had less to send than the window allowed: samples of what is in flight now are not used
/// to judge whether the pipe is full.
void OnAppLimited(BBR* bbr);

/// Adds the samples that timed out to the losses; none ever do (losses come with acknowledgements).
void CheckTimeout(BBR* bbr, uint64_t now, uint64_t interval);

void SetMss(BBR* bbr, uint32_t mss);

/// Stored only: the model never asks its owner to send.
void SetNotifier(BBR* bbr, BBRSendNotifier notifier, void* userData);

BBRMode GetMode(BBR* bbr);
uint32_t GetMss(BBR* bbr);
uint32_t GetPacingRate(BBR* bbr);  ///< bytes per second
uint32_t GetCwnd(BBR* bbr);        ///< bytes
uint32_t GetMinRTT(BBR* bbr);      ///< µs
uint32_t GetLastBw(BBR* bbr);      ///< bytes per µs, scaled by 2^20
uint32_t GetLastRtt(BBR* bbr);     ///< µs
uint32_t GetMaxBw(BBR* bbr);       ///< the bandwidth filter's best
uint32_t GetBw(BBR* bbr);          ///< the long-term rate while it is in use, else GetMaxBw
uint32_t GetInFlight(BBR* bbr);    ///< bytes

/// Fills `info` and returns the bytes in flight.
uint32_t GetDebugInfo(BBR* bbr, BBR_Debug_Info* info);

/// One line of the model on standard output, under a column header every 20 lines.
void DebugInfo(BBR* bbr, uint64_t now);

PELX_END_EXPORTS
