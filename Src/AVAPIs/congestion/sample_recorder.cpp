// The samples of the packets in flight. The owning BBR instance's lock covers every call.
//
// An acknowledgement names a cumulative number, the newest number seen and the missing numbers between.
// Every sample that it covers leaves the recorder, and their bytes are what the acknowledgement
// delivered. Of those samples the one whose packet left last carries the figures the rate is measured
// against: what had been delivered when it left, and when. A packet that was resent has no send time, so
// any timed sample is preferred to it.
//
// Below the cumulative number only whole groups of 16 leave (with the oldest sample, which always does):
// the receiver's cumulative number may lag, and packets just below it inside its group stay until a
// later acknowledgement passes the group. The walks visit the samples held, never the range of numbers
// that the peer names.
#include "congestion/sample_recorder.h"

#include "qova_log.h"

namespace {

constexpr pelx::LogSource kLog{MODULE_AV, "AV"};

/// Far from zero, so that a number that goes back never underflows.
constexpr uint64_t kUnwrapBase = uint64_t{1} << 32;
constexpr uint64_t kGroupMask = ~uint64_t{0xF};
constexpr uint16_t kHalfRange = 0x8000;

/// The packet-number order: a number up to half the range ahead is later; at exactly half, the larger.
bool isAhead(uint16_t number, uint16_t reference) {
    const auto ahead = static_cast<uint16_t>(number - reference);
    return ahead < kHalfRange || (ahead == kHalfRange && number > reference);
}

uint64_t unwrap(const pelx::SampleRecorder& recorder, uint16_t seq) {
    if (!recorder.hasNewest) return kUnwrapBase + seq;
    const auto newest = static_cast<uint16_t>(recorder.newest);
    if (isAhead(seq, newest)) return recorder.newest + static_cast<uint16_t>(seq - newest);
    return recorder.newest - static_cast<uint16_t>(newest - seq);
}

}  // namespace

namespace pelx {

void InitSampleInfo(SampleInfo* sample) {
    *sample = SampleInfo{};
}

void InitSampleRecorder(SampleRecorder* recorder) {
    ResetSampleRecorder(recorder);
}

void ResetSampleRecorder(SampleRecorder* recorder) {
    recorder->m_ctx.clear();
    recorder->newest = 0;
    recorder->hasNewest = false;
    recorder->bytes = 0;
}

void DeinitSampleRecorder(SampleRecorder* recorder) {
    ResetSampleRecorder(recorder);
}

bool SampleRecorder_Add(SampleRecorder* recorder, const SampleInfo& sample) {
    const uint64_t key = unwrap(*recorder, static_cast<uint16_t>(sample.seq));
    auto held = recorder->m_ctx.find(key);
    if (held != recorder->m_ctx.end()) {
        recorder->bytes -= held->second.size;
        held->second = sample;
    } else {
        SampleInfo* slot = tryEmplace(recorder->m_ctx, key, sample);
        if (slot == nullptr) {
            LOG_E("no memory for the sample of packet %u", sample.seq);
            return false;
        }
    }
    recorder->bytes += sample.size;
    if (!recorder->hasNewest || key > recorder->newest) recorder->newest = key;
    recorder->hasNewest = true;
    return true;
}

void SampleRecorder_Update(SampleRecorder* recorder, uint16_t seq) {
    const auto held = recorder->m_ctx.find(unwrap(*recorder, seq));
    if (held != recorder->m_ctx.end()) held->second.sendStamp = 0;
}

uint32_t SampleRecorder_Pop(SampleRecorder* recorder, uint16_t seq, uint16_t seqEnd,
                            std::span<const uint16_t> lostOffsets, SampleInfo* sample) {
    InitSampleInfo(sample);
    auto& samples = recorder->m_ctx;
    if (samples.empty()) return 0;
    uint64_t counted = 0;
    const auto take = [&](Map<uint64_t, SampleInfo>::iterator entry) {
        counted += entry->second.size;
        return samples.erase(entry);
    };

    // The oldest sample leaves if the acknowledgement reaches it; if not, it only lends its figures
    // without a send time, so that any sample taken below replaces it.
    const uint64_t base = unwrap(*recorder, seq);
    *sample = samples.begin()->second;
    if (samples.begin()->first > base) {
        sample->sendStamp = 0;
    } else {
        take(samples.begin());
    }

    for (auto entry = samples.begin(); entry != samples.end() && entry->first < (base & kGroupMask);) {
        entry = take(entry);
    }

    // The listed offsets ascend; as with a walk over every offset of the span, one that is out of order
    // stops the skipping.
    const uint64_t end = base + static_cast<uint16_t>(seqEnd - seq);
    size_t next = 0;
    int64_t passed = -1;  // offsets up to here are behind the walk
    for (auto entry = samples.lower_bound(base); entry != samples.end() && entry->first <= end;) {
        const auto offset = static_cast<int64_t>(entry->first - base);
        while (next < lostOffsets.size() && lostOffsets[next] > passed && lostOffsets[next] < offset) {
            passed = lostOffsets[next++];
        }
        passed = offset;
        if (next < lostOffsets.size() && lostOffsets[next] == offset) {
            ++next;
            ++entry;
            continue;
        }
        if (entry->second.sendStamp >= sample->sendStamp) *sample = entry->second;
        entry = take(entry);
    }

    recorder->bytes -= counted;
    sample->size = static_cast<uint32_t>(counted);
    return sample->size;
}

uint64_t SampleRecorder_GetSize(const SampleRecorder* recorder) {
    return recorder->bytes;
}

uint32_t SampleRecorder_GetCount(const SampleRecorder* recorder) {
    return static_cast<uint32_t>(recorder->m_ctx.size());
}

uint64_t SampleRecorder_ClearTimeOut(SampleRecorder* /*recorder*/, uint64_t /*now*/, uint64_t /*interval*/) {
    return 0;
}

}  // namespace pelx
