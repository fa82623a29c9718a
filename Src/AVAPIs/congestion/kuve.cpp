// The KUVE step and its settings. The step runs on the thread that queues a frame, under the connection
// lock, as do the settings and level queries.
#include "congestion/kuve.h"

#include <algorithm>

#include "qova_log.h"
#include "qova_platform.h"

namespace {

constexpr pelx::LogSource kLog{MODULE_AV, "AV"};

constexpr uint32_t kSecondMs = 1000;
/// The second before the one that just closed is the one whose queue the step compares with.
constexpr uint32_t kPreviousSecondAgoMs = 1500;

// Times here are in milliseconds, as the settings store them, while the bounds below and the
// arguments of _avKUVESetting are in seconds.
struct Defaults {
    static constexpr uint32_t kCleanConditionMs = 3000;
    static constexpr uint32_t kCleanRatio = 50;
    static constexpr uint32_t kKeepMs = 5000;
    static constexpr uint32_t kIncreaseConditionMs = 3000;
    static constexpr uint32_t kDecreaseRatio = 50;
    static constexpr uint32_t kLevel = AV_KUVE_LEVEL_QUALITY_LOW;
};

struct Limits {
    static constexpr uint32_t kCleanConditionMinSec = 3;
    static constexpr uint32_t kCleanConditionMaxSec = 9;
    static constexpr uint32_t kCleanRatioMin = 50;
    static constexpr uint32_t kPercentMax = 100;
    static constexpr uint32_t kKeepMinSec = 5;
    static constexpr uint32_t kIncreaseConditionMinSec = 3;
    static constexpr uint32_t kDecreaseRatioMin = 1;
    /// Longer would not fit a millisecond count.
    static constexpr uint32_t kMaxSec = UINT32_MAX / kSecondMs;
};

// Leaves nEnableKUVE, bNeedCleanBuffer and both time stamps alone, so a caller has to set those
// itself.
void restoreDefaults(AVKUVEConfig_t& config) {
    config.nCleanBufferConditionMs = Defaults::kCleanConditionMs;
    config.nCleanBufferRatio = Defaults::kCleanRatio;
    config.nAdjustmentKeepTimeMs = Defaults::kKeepMs;
    config.nIncreaseQualityCondMs = Defaults::kIncreaseConditionMs;
    config.nDecreaseRatio = Defaults::kDecreaseRatio;
    config.nCurrentKUVELevel = Defaults::kLevel;
}

// The predicates and updates that a step is made of.

uint32_t _get_kuve_quality_level_control(const AVKUVEConfig_t& config) {
    return config.nCurrentKUVELevel;
}

bool _meet_clean_buf_ratio_condition(const AVKUVEConfig_t& config, uint32_t usagePercent) {
    return usagePercent >= config.nCleanBufferRatio;
}

// A threshold of 0 means that there is no bitrate to compare with. Without the first test an empty
// queue would meet the condition, since 0 >= 0.
bool _meet_clean_buf_threashold_condition(uint32_t usageBytes, uint32_t thresholdBytes) {
    return thresholdBytes != 0 && usageBytes >= thresholdBytes;
}

bool _meet_increase_kuve_quality_condition(const AVKUVEConfig_t& config, uint32_t tick) {
    // The unsigned subtraction stays right when the tick wraps: a stamp of 4294966796 and a tick
    // of 500 give 1000 ms.
    return tick - config.nGoodQualityTimeMs >= config.nIncreaseQualityCondMs;
}

/// A lower quality counts at once; a higher one only once the last change has been kept long enough.
bool _meet_adjust_kuve_quality_level_control(const AVKUVEConfig_t& config, uint32_t level, uint32_t tick) {
    if (level == config.nCurrentKUVELevel) return false;
    // Levels are numbered from best to worst, so a greater number is a lower quality. With a keep
    // time of 5000 ms, a rise 3000 ms after the last change is refused, while a drop at that
    // moment passes.
    return level > config.nCurrentKUVELevel ||
           tick - config.nLastChangeTimeMs >= config.nAdjustmentKeepTimeMs;
}

uint32_t _increase_kuve_quality_level_control(uint32_t level) {
    return level > AV_KUVE_LEVEL_QUALITY_HIGH ? level - 1 : AV_KUVE_LEVEL_QUALITY_HIGH;
}

uint32_t _decrease_kuve_quality_level_control(uint32_t level) {
    return std::min<uint32_t>(level + 1, AV_KUVE_LEVEL_QUALITY_LOW);
}

void _reset_good_quality_time(AVKUVEConfig_t& config, uint32_t tick) {
    config.nGoodQualityTimeMs = tick;
}

// Cleaning goes with the lowest quality, and the wait for a better one starts over from this tick.
uint32_t cleanBuffer(AVKUVEConfig_t& config, uint32_t tick, bool* needCleanBuffer) {
    *needCleanBuffer = true;
    _reset_good_quality_time(config, tick);
    return AV_KUVE_LEVEL_QUALITY_LOW;
}

/// The answer of an event that takes no step.
int32_t storedAnswer(const AVKUVEConfig_t* config) {
    // Given a value first because _avGetKUVELevel leaves it untouched when it returns an error.
    // The stored clean flag stays up until a later step or a reset or setting clears it, so every
    // event in between gets the clean answer again.
    bool needClean = false;
    const int32_t level = _avGetKUVELevel(config, &needClean);
    return needClean ? AV_ER_KUVE_CLEAN_BUFFER : level;
}

/// At the close of a second: compares the queue now with the previous second's, and with the bytes of
/// the last seconds that the clean condition spans.
int32_t kuveStep(pelx::StatisticRings& rings, AVKUVEConfig_t& config, const pelx::CaluSituation& situation,
                 uint32_t tick) {
    StatisticalData previous{};
    // With a forced send running or no previous second on record there is nothing to compare, so
    // the level, the flag and the stamps all stay as they are.
    if (situation.forceSendRunning || _avGetCaluSlotByTime(rings, tick - kPreviousSecondAgoMs, &previous) < 0)
        return storedAnswer(&config);
    const uint32_t usage = situation.queueBytes;
    // Widened because usage times 100 passes 32 bits from 42949673 bytes on. A queue of unknown
    // size counts as 0 percent, which cannot reach the clean ratio, whose least setting is 50.
    const auto percent = static_cast<uint32_t>(
        situation.resendQueueSize == 0 ? 0 : uint64_t{usage} * 100 / situation.resendQueueSize);
    const uint32_t seconds = config.nCleanBufferConditionMs / kSecondMs;
    // The span begins one second further back than the condition is long: 3000 ms gives 3 seconds,
    // looked up from tick - 4000 to tick.
    const uint32_t threshold = _avGetCaluBitrateByTime(rings, tick - (seconds + 1) * kSecondMs, tick, seconds,
                                                       situation.packetProtocol);
    const AVKUVEData_t last{previous.uVBufUsageByte,
                            previous.uVDataByte + (situation.packetProtocol ? previous.uADataByte : 0)};
    bool needClean = false;
    const uint32_t level = _avCaluKUVELevel(&config, &last, usage, percent, threshold, tick, &needClean);
    // The level is worked out first and stored afterwards, as the calculation needs the old level
    // and the old change time. The answer below reads the level back, so it reports what is in
    // force and not merely what was proposed.
    _avSetKUVELevel(&config, level, needClean, tick);
    return needClean ? AV_ER_KUVE_CLEAN_BUFFER : static_cast<int32_t>(config.nCurrentKUVELevel);
}

}  // namespace

// Only the server's video and audio byte events can close a second and run the KUVE step; in
// between they get the stored answer. Other events, and any event while KUVE is off, answer 0. An
// event number outside the known range is not counted at all.
int32_t pelx::caluStatistics(StatisticRings& rings, AVKUVEConfig_t* config, const CaluSituation& situation,
                             uint32_t event, uint32_t value, uint32_t tick) {
    if (event == 0 || event > STATISTICAL_DATA_TYPE_LAST) return 0;
    int32_t answer = 0;
    if (event == STATISTICAL_DATA_TYPE_SERVER_VDATABYTE || event == STATISTICAL_DATA_TYPE_SERVER_ADATABYTE) {
        const bool secondClosed = _avCaluDoStatistics(rings, tick, situation.queueBytes);
        if (is_KUVE_enabled(config))
            answer = secondClosed ? kuveStep(rings, *config, situation, tick) : storedAnswer(config);
    } else if (event >= STATISTICAL_DATA_TYPE_CLIENT_FIRST) {
        _avCaluClientDoStatistics(rings, tick, situation.reliableResend);
    }
    // Counted last, so that a second closed by this event is judged without the event's own value.
    countStatistic(rings, event, value);
    return answer;
}

int32_t _avKUVESetting(AVKUVEConfig_t* config, uint32_t enable, uint32_t cleanConditionSec,
                       uint32_t cleanRatio, uint32_t keepSec, uint32_t increaseConditionSec,
                       uint32_t decreaseRatio, uint32_t initLevel) {
    // All arguments are checked before anything is written, so a refused call changes nothing. The
    // check also applies when KUVE is being switched off.
    const bool valid =
        cleanConditionSec >= Limits::kCleanConditionMinSec &&
        cleanConditionSec <= Limits::kCleanConditionMaxSec && cleanRatio >= Limits::kCleanRatioMin &&
        cleanRatio <= Limits::kPercentMax && keepSec >= Limits::kKeepMinSec && keepSec <= Limits::kMaxSec &&
        increaseConditionSec >= Limits::kIncreaseConditionMinSec && increaseConditionSec <= Limits::kMaxSec &&
        decreaseRatio >= Limits::kDecreaseRatioMin && decreaseRatio <= Limits::kPercentMax &&
        initLevel <= AV_KUVE_LEVEL_QUALITY_LOW;
    if (config == nullptr || !valid) return AV_ER_INVALID_ARG;
    config->nEnableKUVE = enable;
    config->bNeedCleanBuffer = false;
    // Switching off discards the arguments and puts the defaults back, including the lowest
    // quality as the level.
    if (enable == 0) {
        restoreDefaults(*config);
        return 0;
    }
    // The upper bounds checked above keep these products within 32 bits: the longest time, 4294967
    // s, becomes 4294967000 ms. The time stamps are not restarted here, so the waits go on from
    // the last change.
    config->nCleanBufferConditionMs = cleanConditionSec * kSecondMs;
    config->nCleanBufferRatio = cleanRatio;
    config->nAdjustmentKeepTimeMs = keepSec * kSecondMs;
    config->nIncreaseQualityCondMs = increaseConditionSec * kSecondMs;
    config->nDecreaseRatio = decreaseRatio;
    config->nCurrentKUVELevel = initLevel;
    return 0;
}

int32_t _avGetKUVELevel(const AVKUVEConfig_t* config, bool* needCleanBuffer) {
    if (!is_KUVE_enabled(config)) return AV_ER_INVALID_ARG;
    if (needCleanBuffer != nullptr) *needCleanBuffer = config->bNeedCleanBuffer;
    return static_cast<int32_t>(config->nCurrentKUVELevel);
}

int32_t _avSetKUVELevel(AVKUVEConfig_t* config, uint32_t level, bool needCleanBuffer, uint32_t tick) {
    if (!is_KUVE_enabled(config)) return AV_ER_INVALID_ARG;
    // A level that may not be taken yet is dropped without an error, and the call still returns 0.
    if (_meet_adjust_kuve_quality_level_control(*config, level, tick)) {
        config->nCurrentKUVELevel = level;
        config->nLastChangeTimeMs = tick;
        // Both waits restart at a change. With the defaults, the next rise needs 3000 ms of good
        // quality and 5000 ms since the change, so it comes after 5000 ms at the earliest.
        _reset_good_quality_time(*config, tick);
    }
    // Stored even if the level was kept: the queue may need cleaning while the quality is already
    // the lowest.
    config->bNeedCleanBuffer = needCleanBuffer;
    return 0;
}

// Sets the level at once, without regard to the keep time, and restarts both waits.
int32_t _avResetKUVELevel(AVKUVEConfig_t* config, uint32_t level, uint32_t tick) {
    if (!is_KUVE_enabled(config) || level > AV_KUVE_LEVEL_QUALITY_LOW) return AV_ER_INVALID_ARG;
    config->nCurrentKUVELevel = level;
    config->bNeedCleanBuffer = false;
    config->nLastChangeTimeMs = tick;
    _reset_good_quality_time(*config, tick);
    return 0;
}

// Proposes a level and whether to clean the queue. It stores neither, but it does restart the
// good-quality wait, so calling it twice for one second is not neutral. The fill ratio is tested
// first and overrides everything else.
uint32_t _avCaluKUVELevel(AVKUVEConfig_t* config, const AVKUVEData_t* previous, uint32_t usageBytes,
                          uint32_t usagePercent, uint32_t cleanThresholdBytes, uint32_t tick,
                          bool* needCleanBuffer) {
    *needCleanBuffer = false;
    if (_meet_clean_buf_ratio_condition(*config, usagePercent)) {
        LOG_D("KUVE cleanBufferRatio[%d] nowUsageRatio[%d] trigger clean buffer", config->nCleanBufferRatio,
              usagePercent);
        return cleanBuffer(*config, tick, needCleanBuffer);
    }
    LOG_V("KUVE nowBufUsage[%d] prevBufUsage[%d], last bitrate[%d]", usageBytes, previous->buf_usage_bytes,
          previous->data_bytes);
    uint32_t level = _get_kuve_quality_level_control(*config);
    // A queue that was empty a second ago does not count as growing; it takes the other branch,
    // where the quality may rise and the byte threshold is not tested.
    if (previous->buf_usage_bytes != 0 && previous->buf_usage_bytes < usageBytes) {
        if (usageBytes >= previous->data_bytes) {
            const uint32_t growth = usageBytes - previous->buf_usage_bytes;
            LOG_V("KUVE buf usage diff[%d], last bitrate[%d], decreaseRatio[%d]", growth,
                  previous->data_bytes, config->nDecreaseRatio);
            // With 80000 bytes in the previous second and a ratio of 50, the limit is 40000: a
            // queue growing from 100000 to 150000 lowers the quality by one level, while growth to
            // 130000 leaves level and wait alone. If the previous second carried no data, any
            // growth lowers it.
            if (growth >= uint64_t{previous->data_bytes} * config->nDecreaseRatio / 100) {
                level = _decrease_kuve_quality_level_control(level);
                _reset_good_quality_time(*config, tick);
            }
        } else if (_meet_increase_kuve_quality_condition(*config, tick)) {
            level = _increase_kuve_quality_level_control(level);
        }
        // Tested after the level was chosen, and replaces that choice whichever way it went.
        if (_meet_clean_buf_threashold_condition(usageBytes, cleanThresholdBytes)) {
            LOG_D(
                "KUVE nowBufUsage[%d] clean_buffer_threshold[%d] cleanBufferCondition[%d] trigger clean "
                "buffer",
                usageBytes, cleanThresholdBytes, config->nCleanBufferConditionMs);
            return cleanBuffer(*config, tick, needCleanBuffer);
        }
    } else if (_meet_increase_kuve_quality_condition(*config, tick)) {
        level = _increase_kuve_quality_level_control(level);
    }
    // The same test as in _avSetKUVELevel, with the same tick, so the two agree. A rise refused
    // here does not restart the good-quality wait and is proposed again at the next step.
    if (!_meet_adjust_kuve_quality_level_control(*config, level, tick)) {
        LOG_V("KUVE Keep currentKUVELevel[%d]", config->nCurrentKUVELevel);
        return config->nCurrentKUVELevel;
    }
    LOG_D("KUVE return KUVE level[%d]", level);
    return level;
}

// The role is checked before the resend mode, so a client gets the permission error in either
// mode. On success the error is set to 0.
int32_t _can_use_KUVE(bool isServer, bool resend, int32_t* error) {
    int32_t reason = 0;
    if (!isServer)
        reason = pelx::kAvErNoPermission;
    else if (!resend)
        reason = AV_ER_INVALID_ARG;
    if (error != nullptr) *error = reason;
    return reason == 0 ? 1 : 0;
}

bool __initKUVEConfig(AVKUVEConfig_t** config, uint32_t tick) {
    // The zeroed memory leaves KUVE off and the clean flag down until _avKUVESetting enables it.
    // On failure the caller's pointer becomes null, which is_KUVE_enabled treats as off.
    auto* made = static_cast<AVKUVEConfig_t*>(qova_platform_calloc(1, sizeof(AVKUVEConfig_t)));
    *config = made;
    if (made == nullptr) return false;
    restoreDefaults(*made);
    // Both waits count from creation; left at zero, they could seem to be over already.
    made->nLastChangeTimeMs = made->nGoodQualityTimeMs = tick;
    return true;
}

void __releaseKUVEConfig(AVKUVEConfig_t* config) {
    qova_platform_free(config);
}

bool is_KUVE_enabled(const AVKUVEConfig_t* config) {
    return config != nullptr && config->nEnableKUVE != 0;
}

int32_t pelx::kuveSendAnswer(const AVKUVEConfig_t* config, int32_t counted) {
    // Lets only errors through: a level is never negative here and becomes 0, so a sender does not
    // mistake it for a result.
    return counted < 0 && is_KUVE_enabled(config) ? counted : 0;
}

int64_t _avGetKUVECleanBufCondSec(const AVKUVEConfig_t* config) {
    return is_KUVE_enabled(config) ? int64_t{config->nCleanBufferConditionMs / kSecondMs}
                                   : int64_t{AV_ER_INVALID_ARG};
}

int64_t _avGetKUVELastChangeTimeMs(const AVKUVEConfig_t* config) {
    // The 64-bit result keeps a tick above 2147483647 positive, apart from the negative error
    // codes.
    return is_KUVE_enabled(config) ? int64_t{config->nLastChangeTimeMs} : int64_t{AV_ER_INVALID_ARG};
}

int64_t _avGetKUVEGoodQualityTimeMs(const AVKUVEConfig_t* config) {
    return is_KUVE_enabled(config) ? int64_t{config->nGoodQualityTimeMs} : int64_t{AV_ER_INVALID_ARG};
}
