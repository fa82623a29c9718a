// The statistic rings: which event adds to which field, how a ring moves on to its next second, the sums
// that quality adaptation reads from it, and the rings that a peer sends. Any thread; each ring under its
// own lock.
#include "congestion/statistics.h"

#include <bit>
#include <cstring>
#include <variant>

#include "qova_log.h"

namespace {

// Events reach countStatistic, which looks up the field in one table and adds to the current
// record of the sending or the client ring. The two _avCalu...DoStatistics functions advance those
// rings by tick; until a first tick arrives, events simply gather in the first record. Only the
// sending ring gets closing stamps, and the two queries at the end rely on them to tell finished
// records from the one being filled. Templates serve both ring types, which differ in their
// records alone. The helpers and the take functions lock nothing themselves, so a caller must hold
// the ring's lock if the ring is shared.
constexpr pelx::LogSource kLog{MODULE_AV, "AV"};

constexpr uint32_t kSecondMs = 1000;

using SendingCounter = std::variant<std::monostate, uint32_t StatisticalData::*, uint16_t StatisticalData::*>;
using ClientCounter =
    std::variant<std::monostate, uint32_t StatisticalClientData::*, uint16_t StatisticalClientData::*>;

// At most one of the three members is set for an event. The monostate stands for "no field", so a
// default Counting leaves a record as it was.
struct Counting {
    SendingCounter sending;
    ClientCounter client;
    bool responseTime = false;
};

/// What each event does; 0 and the events past the last change nothing.
Counting countingOf(uint32_t event) {
    using D = StatisticalData;
    using C = StatisticalClientData;
    // Events 9, 10, 15, 26, 27 and 30 are within the accepted range but have no case here, so they
    // end in the default and count nothing.
    switch (event) {
        case STATISTICAL_DATA_TYPE_SERVER_VDATABYTE:
            return {&D::uVDataByte, {}};
        case STATISTICAL_DATA_TYPE_SERVER_VSENDBYTE:
            return {&D::uVSendByte, {}};
        case STATISTICAL_DATA_TYPE_SERVER_VDROPBYTE:
            return {&D::uVDropByte, {}};
        case STATISTICAL_DATA_TYPE_SERVER_VRESENDBYTE:
            return {&D::uVResendByte, {}};
        case STATISTICAL_DATA_TYPE_SERVER_ADATABYTE:
            return {&D::uADataByte, {}};
        case STATISTICAL_DATA_TYPE_SERVER_ASENDBYTE:
            return {&D::uASendByte, {}};
        case STATISTICAL_DATA_TYPE_SERVER_ADROPBYTE:
            return {&D::uADropByte, {}};
        case STATISTICAL_DATA_TYPE_SERVER_ARESENDBYTE:
            return {&D::uAResendByte, {}};
        case STATISTICAL_DATA_TYPE_SERVER_VRESENDREQCNT:
            return {&D::uVResendReqCnt, {}};
        case STATISTICAL_DATA_TYPE_SERVER_VCOMPLETEFPS:
            return {&D::usVCompleteFPS, {}};
        case STATISTICAL_DATA_TYPE_SERVER_ACOMPLETEFPS:
            return {&D::usACompleteFPS, {}};
        case STATISTICAL_DATA_TYPE_SERVER_RESPONSETIME:
            return {{}, {}, true};
        case STATISTICAL_DATA_TYPE_CLIENT_VRECVBYTE:
            return {{}, &C::uVRecvByte};
        case STATISTICAL_DATA_TYPE_CLIENT_VUSERBYTE:
            return {{}, &C::uVUserByte};
        case STATISTICAL_DATA_TYPE_CLIENT_VDROPBYTE:
            return {{}, &C::uVDropByte};
        case STATISTICAL_DATA_TYPE_CLIENT_VRESENDBYTE:
            return {{}, &C::uVResendByte};
        case STATISTICAL_DATA_TYPE_CLIENT_VRESENDREQCNT:
            return {{}, &C::uVResendReqCnt};
        case STATISTICAL_DATA_TYPE_CLIENT_ARECVBYTE:
            return {{}, &C::uARecvByte};
        case STATISTICAL_DATA_TYPE_CLIENT_AUSERBYTE:
            return {{}, &C::uAUserByte};
        case STATISTICAL_DATA_TYPE_CLIENT_ADROPCNT:
            return {{}, &C::uADropCnt};
        case STATISTICAL_DATA_TYPE_CLIENT_ARESENDBYTE:
            return {{}, &C::uAResendByte};
        case STATISTICAL_DATA_TYPE_CLIENT_ARESENDREQCNT:
            return {{}, &C::uAResendReqCnt};
        case STATISTICAL_DATA_TYPE_CLIENT_VREPEATEBYTE:
            return {{}, &C::uVRepeateByte};
        case STATISTICAL_DATA_TYPE_CLIENT_RESPONSETIME:
            return {{}, {}, true};
        default:
            return {};
    }
}

/// The frame counter that an event moves besides its bytes.
template <class Record>
uint16_t* frameCounterOf(Record& record, uint32_t event) {
    if constexpr (std::is_same_v<Record, StatisticalData>) {
        if (event == STATISTICAL_DATA_TYPE_SERVER_VDATABYTE) return &record.usVFPS;
        if (event == STATISTICAL_DATA_TYPE_SERVER_ADATABYTE) return &record.usAFPS;
    } else {
        if (event == STATISTICAL_DATA_TYPE_CLIENT_VUSERBYTE) return &record.usVFPS;
        if (event == STATISTICAL_DATA_TYPE_CLIENT_AUSERBYTE) return &record.usAFPS;
    }
    return nullptr;
}

// The counter holds a pointer to a member, and get_if gives null for the alternatives it does not
// hold, so at most one of the two additions runs.
template <class Record, class Counter>
void count(Record& record, const Counter& counter, bool responseTime, uint32_t event, uint32_t value) {
    if (auto* wide = std::get_if<uint32_t Record::*>(&counter)) record.*(*wide) += value;
    // The sum is cut back to 16 bits, so a full counter wraps: 65535 plus 1 becomes 0.
    if (auto* narrow = std::get_if<uint16_t Record::*>(&counter))
        record.*(*narrow) = static_cast<uint16_t>(record.*(*narrow) + value);
    if (uint16_t* frames = frameCounterOf(record, event)) ++*frames;
    if (!responseTime) return;
    const auto ms = static_cast<uint16_t>(value);
    // Both zero means that no response time was noted yet. Without this seeding the minimum would
    // stay at 0 for good. Times of 40, 25 and 90 leave 25 and 90.
    if (record.usResponeMin == 0 && record.usResponeMax == 0) record.usResponeMin = record.usResponeMax = ms;
    record.usResponeMin = std::min(record.usResponeMin, ms);
    record.usResponeMax = std::max(record.usResponeMax, ms);
}

/// The record being filled. The index may have come from a peer's ring, so it is held within the ring.
template <class Ring>
uint16_t currentIndex(Ring& ring) {
    // An index outside the ring restarts at 0 and is not reduced modulo the ring: 12 becomes 0,
    // not 2. The correction is written back, so even callers that only read need the lock.
    if (ring.usIndex >= kStatisticRecords) ring.usIndex = 0;
    return ring.usIndex;
}

// The reference stays on the same array element when openNext moves the index, so finish with the
// old record before opening the next.
template <class Ring>
auto& currentRecord(Ring& ring) {
    return ring.m_Data[currentIndex(ring)];
}

// A count of 0 marks a ring that was never set up. The records are not cleared here, which keeps
// what events added before the first tick.
template <class Ring>
void setUpOnFirstUse(Ring& ring) {
    if (ring.usCount != 0) return;
    ring.usCount = kStatisticRecords;
    ring.usIndex = 0;
    ring.uVersion = kStatisticVersion;
    ring.uDataSize = sizeof ring.m_Data[0];
}

// Index 9 is followed by 0, so the oldest record is overwritten. Clearing it also zeroes its
// closing stamp, which keeps the reused record out of the queries until it is closed again.
template <class Ring>
auto& openNext(Ring& ring, uint32_t tick) {
    ring.usIndex = static_cast<uint16_t>((ring.usIndex + 1) % kStatisticRecords);
    auto& next = ring.m_Data[ring.usIndex];
    next = {};
    next.uTimeStamp = tick;
    return next;
}

// A stamp of 0 means "not set", for the opening and the closing alike.
bool closed(const StatisticalData& record) {
    return record.uTimeStamp != 0 && record.uLastTimeStamp != 0;
}

/// Whether [start, end] lies within the span of `length` ms that ends at `end of span`, ticks wrapping.
bool within(uint32_t start, uint32_t end, uint32_t spanEnd, uint32_t length) {
    // Both distances are measured backwards from the span's end in unsigned arithmetic. With an
    // end of 5000 and a length of 3000, a record from 2500 to 3500 gives 2500 and 1500 and fits.
    // One that ends at 5200 gives a wrapped, huge distance and is refused.
    return spanEnd - start <= length && spanEnd - end <= spanEnd - start;
}

uint32_t producedBytes(const StatisticalData& record, bool withAudio) {
    return record.uVDataByte + (withAudio ? record.uADataByte : 0);
}

/// The header of a ring on the wire, before its records.
struct RingHeader {
    uint16_t usCount;
    uint16_t usIndex;
    uint32_t uVersion;
    uint32_t uDataSize;
};
// takeRing copies the first bytes of a message straight into RingHeader, so its layout must match
// the front of both slot types.
static_assert(sizeof(RingHeader) == offsetof(StatisticalDataSlot, m_Data));
static_assert(sizeof(RingHeader) == offsetof(StatisticalClientDataSlot, m_Data));

// Every check comes before the first write to the ring, so a refused message leaves the old
// contents whole.
template <class Ring>
bool takeRing(Ring& ring, pelx::Bytes message) {
    RingHeader header{};
    if (message.size() < sizeof header) return false;
    // Copied rather than cast, since the message bytes need not be aligned for the header.
    std::memcpy(&header, message.data(), sizeof header);
    if (header.usIndex >= kStatisticRecords) return false;
    if (header.uVersion == kStatisticVersion) {
        // The whole structure, which must say what it is.
        if (message.size() != sizeof(Ring) || header.usCount != kStatisticRecords ||
            header.uDataSize != sizeof ring.m_Data[0])
            return false;
        std::memcpy(&ring, message.data(), sizeof ring);
        return true;
    }
    // Records of another size are cut or filled up: a longer one loses its tail, a shorter one
    // leaves the remaining fields at zero.
    const uint32_t recordBytes = std::min<uint32_t>(header.uDataSize, sizeof ring.m_Data[0]);
    const uint16_t records = std::min(header.usCount, kStatisticRecords);
    // The product is taken in 64 bits. In 32 bits, 10 records of 429496730 bytes would wrap to 4
    // and pass for a tiny message. Bytes beyond the stated records are ignored.
    if (header.uDataSize == 0 || message.size() - sizeof header < uint64_t{records} * header.uDataSize)
        return false;
    Ring taken{};
    taken.usCount = records;
    taken.usIndex = header.usIndex;
    taken.uVersion = header.uVersion;
    taken.uDataSize = recordBytes;
    // The source advances by the sender's record size, the copy by ours. With 80-byte sending
    // records, the third starts at 12 + 160 = 172 and its first 60 bytes are kept.
    for (uint16_t i = 0; i < records; ++i)
        std::memcpy(&taken.m_Data[i], message.data() + sizeof header + size_t{i} * header.uDataSize,
                    recordBytes);
    ring = taken;
    return true;
}

}  // namespace

void pelx::countStatistic(StatisticRings& rings, uint32_t event, uint32_t value) {
    // The upper bound matters for the split below, which would otherwise treat any large number as
    // a client event.
    if (event == 0 || event > STATISTICAL_DATA_TYPE_LAST) return;
    const Counting counting = countingOf(event);
    // Event numbers below 15 belong to the sending ring, the rest to the client ring. One lock is
    // taken per event, never both.
    if (event < STATISTICAL_DATA_TYPE_CLIENT_FIRST) {
        const Lock lock(rings.statisticalDataSlotLock);
        count(currentRecord(rings.m_statisticalDataSlot), counting.sending, counting.responseTime, event,
              value);
    } else {
        const Lock lock(rings.statisticalClientDataSlotLock);
        count(currentRecord(rings.m_statisticalClientDataSlot), counting.client, counting.responseTime, event,
              value);
    }
}

bool pelx::takeSendingRing(StatisticalDataSlot& ring, Bytes message) {
    return takeRing(ring, message);
}

bool pelx::takeClientRing(StatisticalClientDataSlot& ring, Bytes message) {
    return takeRing(ring, message);
}

bool _avCaluDoStatistics(pelx::StatisticRings& rings, uint32_t tick, uint32_t queueBytes) {
    const pelx::Lock lock(rings.statisticalDataSlotLock);
    StatisticalDataSlot& ring = rings.m_statisticalDataSlot;
    setUpOnFirstUse(ring);
    StatisticalData& record = currentRecord(ring);
    // The first call only starts the clock; no second can close before a later call.
    if (record.uTimeStamp == 0) {
        record.uTimeStamp = tick;
        return false;
    }
    // The unsigned difference holds across a tick wrap. Records close only when a call comes, so
    // they may run long: opened at 5000, with calls at 5400 and 6300, a record closes at 6300 and
    // spans 1300 ms.
    if (tick - record.uTimeStamp < kSecondMs) return false;
    // The old record must be completed before openNext. The next one opens at the same tick, so
    // the two adjoin without a gap.
    record.uLastTimeStamp = tick;
    record.uVBufUsageByte = queueBytes;
    openNext(ring, tick);
    return true;
}

void _avCaluClientDoStatistics(pelx::StatisticRings& rings, uint32_t tick, bool reliableResend) {
    if (!reliableResend) return;
    const pelx::Lock lock(rings.statisticalClientDataSlotLock);
    StatisticalClientDataSlot& ring = rings.m_statisticalClientDataSlot;
    setUpOnFirstUse(ring);
    StatisticalClientData& record = currentRecord(ring);
    // Here a record lasts until more than 1000 ms have passed, so a call at exactly 1000 stays in
    // it. No closing stamp is written when the ring moves on.
    if (record.uTimeStamp == 0) {
        record.uTimeStamp = tick;
    } else if (tick - record.uTimeStamp > kSecondMs) {
        openNext(ring, tick);
    }
}

uint32_t _avGetCaluBitrateByTime(pelx::StatisticRings& rings, uint32_t from, uint32_t to, uint32_t records,
                                 bool withAudio) {
    const pelx::Lock lock(rings.statisticalDataSlotLock);
    LOG_V("KUVE getCaluBitrateByTime[%u]~[%u]", from, to);
    StatisticalDataSlot& ring = rings.m_statisticalDataSlot;
    const StatisticalData& current = currentRecord(ring);
    // The current record counts whatever its time, even outside the span asked for.
    uint32_t bytes = producedBytes(current, withAudio);
    // Starting at 1 for the current record means that `records` of 0 or 1 is met at once, while 3
    // needs two closed records within the span.
    uint32_t counted = 1;
    LOG_V("KUVE 1 add slot[%d].VDataByte[%d] ADataByte[%d] [%u]~[%u]", ring.usIndex, current.uVDataByte,
          current.uADataByte, current.uTimeStamp, current.uLastTimeStamp);
    for (uint16_t i = 0; i < kStatisticRecords; ++i) {
        const StatisticalData& record = ring.m_Data[i];
        if (i == ring.usIndex || !closed(record) ||
            !within(record.uTimeStamp, record.uLastTimeStamp, to, to - from))
            continue;
        bytes += producedBytes(record, withAudio);
        ++counted;
        LOG_V("KUVE 2 add slot[%d].VDataByte[%d] ADataByte[%d] [%u]~[%u]", i, record.uVDataByte,
              record.uADataByte, record.uTimeStamp, record.uLastTimeStamp);
    }
    // The result is a sum of bytes, not a rate. A 0 can mean too few records or that nothing was
    // produced.
    return counted >= records ? bytes : 0;
}

int32_t _avGetCaluSlotByTime(pelx::StatisticRings& rings, uint32_t moment, StatisticalData* record) {
    const pelx::Lock lock(rings.statisticalDataSlotLock);
    LOG_V("KUVE get slot by time[%u]", moment);
    StatisticalDataSlot& ring = rings.m_statisticalDataSlot;
    const uint16_t current = currentIndex(ring);
    for (uint16_t i = 0; i < kStatisticRecords; ++i) {
        const StatisticalData& candidate = ring.m_Data[i];
        if (i == current || !closed(candidate)) continue;
        // Both ends belong to the record. One from 5000 to 6300 covers 5400, since 400 <= 1300,
        // but not 4900, whose difference wraps. A moment on the border of two records goes to the
        // one with the lower index.
        if (moment - candidate.uTimeStamp > candidate.uLastTimeStamp - candidate.uTimeStamp) continue;
        // A null `record` is allowed when only the index is wanted.
        if (record != nullptr) *record = candidate;
        return i;
    }
    return -1;
}

// Only the FIFO of the protocol in use is looked at; the other pointer is never used.
uint32_t _get_data_bytes_in_buffer(bool packetProtocol, packet_fifo_t* avFrames, block_fifo_t* resendBuffer) {
    return packetProtocol ? qova_packet_FifoSize(avFrames) : qova_block_FifoSize(resendBuffer);
}

// Nothing happens at run time. The assertion stops a build for a big-endian host, where the copied
// fields would be misread.
void Statistical_Data_Swap(StatisticalDataSlot* ring) {
    static_assert(std::endian::native == std::endian::little);
    (void)ring;
}

void Statistical_ClientData_Swap(StatisticalClientDataSlot* ring) {
    static_assert(std::endian::native == std::endian::little);
    (void)ring;
}
