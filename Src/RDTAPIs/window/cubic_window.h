// How many of a stream's queued packets may be out at once. The stream's send cycle and its
// acknowledgements update it under the RDT table lock; the settings are read from any thread.
#pragma once

#include <atomic>
#include <cstdint>

#include "pelx/export.h"

PELX_BEGIN_EXPORTS

/// The integer cube root, rounded down.
int32_t icbrt(uint32_t x);

/// The window that a new stream starts at, and the least to which the curve may fall, in packets.
extern std::atomic<uint32_t> gCubicInitialWindow;
extern std::atomic<uint32_t> gCubicMinWindow;

PELX_END_EXPORTS

namespace pelx::rdt {

inline constexpr uint32_t kDefaultInitialWindow = 1000;
inline constexpr uint32_t kDefaultMinWindow = 80;
inline constexpr uint32_t kMaxWindow = 6500;

/// The window in packets, as a cubic curve in the time since the last loss: the curve of RFC 8312 with
/// C = 1 and a decrease of only 0.5%, Wmax being simply the window that the lost packet went out in.
///
/// The curve is W(t) = (t - K)^3 + Wmax, t in seconds, K^3 = Wmax / 200. It starts just below Wmax,
/// flattens out as it regains it after K, and then grows faster and faster to probe for more. A window is
/// of no use beyond the packets that wait to go, so it is kept to the queue plus one.
struct CubicWindow {
    uint16_t SendBandWidthCnt = 0;       ///< The window.
    uint16_t nLostSendBandWidthCnt = 0;  ///< Wmax.
    uint64_t lossTimeUs = 0;             ///< Of the last loss, on the time of day.
};

/// Takes the window settings from the environment, where they are valid; the others stay as they were.
void readWindowSettings();

/// A new stream behaves as if it had just lost a packet at the initial window.
void startWindow(CubicWindow& window, uint64_t nowUs);

/// Recomputes the window for this many queued packets, and gives it. The stream's ID and time-out are
/// for the log line alone.
uint16_t updateWindow(CubicWindow& window, uint64_t nowUs, uint32_t queued, int32_t rdtId, uint32_t rtoUs);

/// A loss: the first resend of a send cycle, of a packet sent in a window of this size.
void noteResend(CubicWindow& window, uint16_t windowAtSend, uint64_t nowUs);

/// A send that took too long counts as a loss at the present window.
void noteSlowSend(CubicWindow& window, uint64_t nowUs);
inline constexpr uint64_t kSlowSendUs = 2000;

}  // namespace pelx::rdt
