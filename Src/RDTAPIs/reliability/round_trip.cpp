/*
 * Folds one acknowledged packet's round trip into the stream's running estimate and returns the
 * time-out that follows. A sample that cannot be trusted leaves the estimate as it was, and the
 * caller gets the present time-out.
 */
#include "reliability/round_trip.h"

#include <algorithm>

#include "protocol/rdt_log.h"

namespace pelx::rdt {

uint32_t ___CalcRTO(RoundTrip& estimate, uint64_t sentUs, uint8_t sendCount, uint64_t nowUs) {
    if (nowUs < sentUs) {
        LOG_W("___CalcRTO time backward!");
        return estimate.nRTO;
    }
    if (nowUs - sentUs > kLongestRoundTripUs) {
        LOG_W("___CalcRTO time forward!");
        return estimate.nRTO;
    }
    if (sendCount > 1) return estimate.nRTO;
    // Wide arithmetic, so that a round trip of many seconds cannot overflow the weights.
    const uint64_t sample = nowUs - sentUs;
    if (estimate.nSRTT == 0) {
        estimate.nSRTT = static_cast<uint32_t>(sample);
        estimate.nRTTVAR = static_cast<uint32_t>(sample / 2);
    } else {
        const uint64_t smoothed = estimate.nSRTT;
        const uint64_t deviation = smoothed > sample ? smoothed - sample : sample - smoothed;
        estimate.nRTTVAR = static_cast<uint32_t>((750 * uint64_t{estimate.nRTTVAR} + 250 * deviation) / 1000);
        estimate.nSRTT = static_cast<uint32_t>((875 * smoothed + 125 * sample) / 1000);
    }
    // A first sample of 200000 us gives a deviation of 100000 and a time-out of 200000 + 400000 =
    // 600000. A second of 100000 keeps the deviation, smooths to 187500 and gives 587500.
    const uint64_t margin = std::max<uint64_t>(4 * uint64_t{estimate.nRTTVAR}, kMinRtoMarginUs);
    estimate.nRTO = static_cast<uint32_t>(std::min<uint64_t>(estimate.nSRTT + margin, kMaxRtoUs));
    return estimate.nRTO;
}

}  // namespace pelx::rdt
