#include "window/cubic_window.h"

#include <algorithm>
#include <charconv>
#include <cstdlib>
#include <cstring>
#include <optional>

#include "protocol/rdt_log.h"

std::atomic<uint32_t> gCubicInitialWindow{pelx::rdt::kDefaultInitialWindow};
std::atomic<uint32_t> gCubicMinWindow{pelx::rdt::kDefaultMinWindow};

int32_t icbrt(uint32_t x) {
    // Digit by digit in base 8: each step decides one bit of the root, as (2y + 1)^3 - (2y)^3 = 3y'(y'+1) + 1
    // with y' = 2y, shifted to that bit's place.
    uint64_t rest = x;
    uint32_t y = 0;
    for (int shift = 30; shift >= 0; shift -= 3) {
        y *= 2;
        const uint64_t step = (3 * uint64_t{y} * (y + 1) + 1) << shift;
        if (rest >= step) {
            rest -= step;
            ++y;
        }
    }
    return static_cast<int32_t>(y);
}

namespace pelx::rdt {
namespace {

/// The curve's unit of time, and the unit and factor of K.
constexpr double kMicrosPerSecond = 1e6;
constexpr int64_t kKUnitUs = 100000;
constexpr uint32_t kKFactorPerMille = 5000;

std::optional<int64_t> decimalFromEnvironment(const char* name) {
    const char* text = std::getenv(name);
    if (text == nullptr) return std::nullopt;
    int64_t value = 0;
    const auto [end, error] = std::from_chars(text, text + std::strlen(text), value);
    if (error != std::errc() || end == text) return std::nullopt;
    return value;
}

}  // namespace

void readWindowSettings() {
    if (const auto initial = decimalFromEnvironment("RDT_INITIAL_CWND_SIZE"); initial && *initial > 0) {
        // The window has 16 bits, and no window is used beyond the maximum.
        gCubicInitialWindow = static_cast<uint32_t>(std::min<int64_t>(*initial, kMaxWindow));
        LOG_I("[%s] get valid RDT_INITIAL_CWND_SIZE env value[%d]", __func__,
              static_cast<int>(gCubicInitialWindow));
    }
    if (const auto least = decimalFromEnvironment("RDT_MIN_CWND_SIZE");
        least && *least >= 1 && *least < kMaxWindow) {
        gCubicMinWindow = static_cast<uint32_t>(*least);
        LOG_I("[%s] get valid RDT_MIN_CWND_SIZE env value[%d]", __func__, static_cast<int>(*least));
    }
}

void startWindow(CubicWindow& window, uint64_t nowUs) {
    window.SendBandWidthCnt = static_cast<uint16_t>(gCubicInitialWindow.load());
    window.nLostSendBandWidthCnt = window.SendBandWidthCnt;
    window.lossTimeUs = nowUs;
}

uint16_t updateWindow(CubicWindow& window, uint64_t nowUs, uint32_t queued, int32_t rdtId, uint32_t rtoUs) {
    const uint32_t wmax = window.nLostSendBandWidthCnt;
    const int64_t k = icbrt(wmax * kKFactorPerMille / 1000);
    if (nowUs < window.lossTimeUs) {
        LOG_W("[%s] backward!!", __func__);
        window.lossTimeUs = nowUs;
        return window.SendBandWidthCnt;
    }
    const uint64_t sinceLossUs = nowUs - window.lossTimeUs;
    // Whole milliseconds, rounded toward zero, as both sides of K step alike.
    const int64_t pastKMs =
        (static_cast<int64_t>(std::min<uint64_t>(sinceLossUs, INT64_MAX / 2)) - k * kKUnitUs) / 1000;
    const double pastK = static_cast<double>(pastKMs) * 1000 / kMicrosPerSecond;
    const double curve = pastK * pastK * pastK + wmax;

    // The fraction is dropped before the bounds; anything above the maximum is as good as one more.
    const uint64_t onCurve = curve <= 0           ? 0
                             : curve > kMaxWindow ? kMaxWindow + 1
                                                  : static_cast<uint64_t>(curve);
    const uint64_t room = uint64_t{queued} + 1;
    const uint32_t least = gCubicMinWindow;
    uint64_t next = onCurve;
    if (onCurve > kMaxWindow) {
        next = std::min<uint64_t>(kMaxWindow, room);
    } else if (onCurve > room) {
        next = room;
    } else if (onCurve < least) {
        next = least;
    }
    window.SendBandWidthCnt = static_cast<uint16_t>(next);
    LOG_V("RDTID[%d] cwnd[%u] t[%u] T_K[%u] wmax[%u] RTO[%u] sendQ[%u]", rdtId, static_cast<unsigned>(next),
          static_cast<unsigned>(sinceLossUs), static_cast<unsigned>(k), wmax, rtoUs, queued);
    return window.SendBandWidthCnt;
}

void noteResend(CubicWindow& window, uint16_t windowAtSend, uint64_t nowUs) {
    window.nLostSendBandWidthCnt = windowAtSend;
    window.lossTimeUs = nowUs;
}

void noteSlowSend(CubicWindow& window, uint64_t nowUs) {
    window.nLostSendBandWidthCnt = window.SendBandWidthCnt;
    window.lossTimeUs = nowUs;
}

}  // namespace pelx::rdt
