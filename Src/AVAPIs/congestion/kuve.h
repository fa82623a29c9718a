// KUVE, the quality adaptation of a server with resend: once a second, from the growth of the send queue
// against the data rate, it moves a quality level that the application reads to adjust its encoder, and
// it asks for a buffer reset when the queue runs too full. Its record is used under the connection lock.
#pragma once

#include <cstdint>

#include "congestion/statistics.h"
#include "pelx/av.h"
#include "pelx/export.h"

struct AVKUVEConfig_t {
    uint32_t nEnableKUVE;
    uint32_t nCleanBufferConditionMs;
    uint32_t nCleanBufferRatio;  ///< Percent of the resend queue.
    uint32_t nAdjustmentKeepTimeMs;
    uint32_t nIncreaseQualityCondMs;
    uint32_t nDecreaseRatio;  ///< Percent of the previous second's bytes.
    uint32_t nCurrentKUVELevel;
    uint32_t nLastChangeTimeMs;
    uint32_t nGoodQualityTimeMs;
    bool bNeedCleanBuffer;
};

/// The previous second as KUVE sees it.
struct AVKUVEData_t {
    uint32_t buf_usage_bytes;
    uint32_t data_bytes;
};

namespace pelx {

inline constexpr int32_t kAvErNoPermission = -20020;  // the connection's role does not allow the call

/// What the statistics need to know of their connection at an event.
struct CaluSituation {
    uint32_t queueBytes;       ///< In the send queue now.
    uint32_t resendQueueSize;  ///< What the send queue may hold.
    bool packetProtocol;       ///< Audio bytes then count towards the data rate.
    bool forceSendRunning;     ///< A forced-send sequence of the frame protocol.
    bool reliableResend;
};

/// Reports one statistic event (1 to 30) and, at the close of a second of a connection with KUVE on,
/// takes a KUVE step: 0, the KUVE level, or AV_ER_KUVE_CLEAN_BUFFER when the send queue is to be reset.
/// The caller holds the connection lock, which guards the KUVE record; the rings take their own.
int32_t caluStatistics(StatisticRings& rings, AVKUVEConfig_t* config, const CaluSituation& situation,
                       uint32_t event, uint32_t value, uint32_t tick);

/// What a video send tells the application of the statistic event that counted its frame: the demand
/// for a buffer reset while KUVE is on, else 0. The level itself is read with avKUVECheck.
int32_t kuveSendAnswer(const AVKUVEConfig_t* config, int32_t counted);

}  // namespace pelx

PELX_BEGIN_EXPORTS

/// 0, or AV_ER_INVALID_ARG for a value out of range (checked when disabling too); disabling restores the
/// defaults. The times of the last change and of good quality stay.
int32_t _avKUVESetting(AVKUVEConfig_t* config, uint32_t enable, uint32_t cleanConditionSec,
                       uint32_t cleanRatio, uint32_t keepSec, uint32_t increaseConditionSec,
                       uint32_t decreaseRatio, uint32_t initLevel);
/// The level, or AV_ER_INVALID_ARG while KUVE is off.
int32_t _avGetKUVELevel(const AVKUVEConfig_t* config, bool* needCleanBuffer);
int32_t _avSetKUVELevel(AVKUVEConfig_t* config, uint32_t level, bool needCleanBuffer, uint32_t tick);
/// Sets the level as of now and forgets a pending buffer reset.
int32_t _avResetKUVELevel(AVKUVEConfig_t* config, uint32_t level, uint32_t tick);
/// The level that a second with this queue asks for.
uint32_t _avCaluKUVELevel(AVKUVEConfig_t* config, const AVKUVEData_t* previous, uint32_t usageBytes,
                          uint32_t usagePercent, uint32_t cleanThresholdBytes, uint32_t tick,
                          bool* needCleanBuffer);
/// 1 for a server with resend; otherwise 0 and the reason.
int32_t _can_use_KUVE(bool isServer, bool resend, int32_t* error);

/// Allocates a record with the defaults, its times at `tick`; false when memory is short.
bool __initKUVEConfig(AVKUVEConfig_t** config, uint32_t tick);
void __releaseKUVEConfig(AVKUVEConfig_t* config);
bool is_KUVE_enabled(const AVKUVEConfig_t* config);

// AV_ER_INVALID_ARG while KUVE is off.
int64_t _avGetKUVECleanBufCondSec(const AVKUVEConfig_t* config);
int64_t _avGetKUVELastChangeTimeMs(const AVKUVEConfig_t* config);
int64_t _avGetKUVEGoodQualityTimeMs(const AVKUVEConfig_t* config);

PELX_END_EXPORTS
