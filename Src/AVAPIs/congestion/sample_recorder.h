// The samples of the packets in flight, one for each first transmission, from which BBR measures the
// delivery rate and the round trip. Its owner's lock covers every call (the sender thread sends, the
// receive thread acknowledges).
#pragma once

#include <cstdint>
#include <span>

#include "containers.h"

/// What the connection had delivered when one packet left, and when it left.
struct SampleInfo {
    bool appLimited;     ///< never set: the pacing sender marks whole periods instead
    uint32_t seq;        ///< packet number, 16 bits
    uint32_t size;       ///< bytes of the datagram; in a popped sample, the bytes that it acknowledged
    uint64_t sendStamp;  ///< µs; 0 once the packet was resent, since its round trip is then unknown
    uint64_t delivered;  ///< bytes acknowledged before it left
    uint64_t deliveredStamp;
};
static_assert(sizeof(SampleInfo) == 40);

namespace pelx {

/// Packet numbers wrap at 65536, but a packet in flight is never half that far from the newest one
/// sent, so each is held under its number unwrapped along the sends: the map's order is the send order.
struct SampleRecorder {
    Map<uint64_t, SampleInfo> m_ctx;
    uint64_t newest = 0;  ///< unwrapped number of the newest packet added
    bool hasNewest = false;
    uint64_t bytes = 0;  ///< in flight
};

void InitSampleInfo(SampleInfo* sample);

void InitSampleRecorder(SampleRecorder* recorder);
void ResetSampleRecorder(SampleRecorder* recorder);
void DeinitSampleRecorder(SampleRecorder* recorder);

/// Holds the sample, in place of one under the same number. False when memory ran out.
bool SampleRecorder_Add(SampleRecorder* recorder, const SampleInfo& sample);

/// The packet was sent again: its send time no longer measures anything.
void SampleRecorder_Update(SampleRecorder* recorder, uint16_t seq);

/// Takes the samples that an acknowledgement covers: everything up to `seq` but the rest of seq's own
/// group of 16, and from `seq` to `seqEnd` all but the listed offsets. `sample` becomes the one sent
/// last (by send time) among them, its size the bytes taken; the result is that size.
uint32_t SampleRecorder_Pop(SampleRecorder* recorder, uint16_t seq, uint16_t seqEnd,
                            std::span<const uint16_t> lostOffsets, SampleInfo* sample);

/// Bytes in flight.
uint64_t SampleRecorder_GetSize(const SampleRecorder* recorder);
uint32_t SampleRecorder_GetCount(const SampleRecorder* recorder);

/// Losses are learnt from the acknowledgements alone, so no sample ever times out: 0 bytes.
uint64_t SampleRecorder_ClearTimeOut(SampleRecorder* recorder, uint64_t now, uint64_t interval);

}  // namespace pelx
