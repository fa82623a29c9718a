// The stream's retransmission time-out, estimated from its acknowledgements. Updated under the RDT table
// lock by whichever thread handles an acknowledgement.
#pragma once

#include <cstdint>

namespace pelx::rdt {

inline constexpr uint32_t kInitialRtoUs = 500000;
inline constexpr uint32_t kMinRtoMarginUs = 100000;
inline constexpr uint32_t kMaxRtoUs = 8000000;
/// A session ends after a minute of silence unless the application says otherwise, so no answer comes
/// later than that: a longer sample is the wall clock set forward while the packet was out.
inline constexpr uint64_t kLongestRoundTripUs = 60000000;

/// The smoothed round trip and its mean deviation, weighted 1/8 and 1/4 as in RFC 6298, with a margin of
/// at least 100 ms over the smoothed value. Only a packet sent once gives a sample: the answer to a resent
/// one may answer either copy. A clock set back or forward while the packet was out gives none, since one
/// sample of the jump would hold the time-out at its longest for dozens of round trips.
struct RoundTrip {
    uint32_t nSRTT = 0;  ///< 0 until the first sample.
    uint32_t nRTTVAR = 0;
    uint32_t nRTO = kInitialRtoUs;
};

/// Takes the sample of a packet sent `sendCount` times, the last at `sentUs`, and gives the time-out.
uint32_t ___CalcRTO(RoundTrip& estimate, uint64_t sentUs, uint8_t sendCount, uint64_t nowUs);

}  // namespace pelx::rdt
