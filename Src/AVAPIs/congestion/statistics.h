// The two rings of one-second statistic records that every AV connection keeps, one for its sending side and
// one for a client's receiving side, and the events that fill them. Each ring has its own lock, which these
// functions take; the application's send threads and the receive thread report into them.
#pragma once

#include <cstdint>

#include "bytes.h"
#include "fifo/block_fifo.h"
#include "fifo/packet_fifo.h"
#include "pelx/export.h"
#include "sync.h"

/// One second of the sending side.
struct StatisticalData {
    uint32_t uTimeStamp;      ///< Tick when the record was opened.
    uint32_t uLastTimeStamp;  ///< Tick when it was closed.
    uint32_t uVDataByte;      ///< Video bytes given by the application.
    uint32_t uVSendByte;
    uint32_t uVDropByte;
    uint32_t uVResendByte;
    uint32_t uADataByte;
    uint32_t uASendByte;
    uint32_t uADropByte;
    uint32_t uAResendByte;
    uint32_t uVBufUsageByte;  ///< Bytes in the send queue when the record was closed.
    uint16_t usVFPS;
    uint16_t usAFPS;
    uint32_t uVResendReqCnt;
    uint16_t usVCompleteFPS;
    uint16_t usACompleteFPS;
    uint16_t usResponeMin;
    uint16_t usResponeMax;
};
static_assert(sizeof(StatisticalData) == 60);

/// One second of a client's receiving side.
struct StatisticalClientData {
    uint32_t uTimeStamp;
    uint32_t uLastTimeStamp;
    uint32_t uVRecvByte;
    uint32_t uVUserByte;  ///< Handed to the application.
    uint32_t uVDropByte;
    uint32_t uVResendByte;
    uint32_t uVResendReqCnt;
    uint32_t uARecvByte;
    uint32_t uAUserByte;
    uint32_t uADropCnt;
    uint32_t uAResendByte;
    uint32_t uAResendReqCnt;
    uint32_t uVBufUsage;
    uint16_t usVFPS;
    uint16_t usAFPS;
    uint32_t uVRepeateByte;
    uint16_t usResponeMin;
    uint16_t usResponeMax;
};
static_assert(sizeof(StatisticalClientData) == 64);

inline constexpr uint16_t kStatisticRecords = 10;
inline constexpr uint32_t kStatisticVersion = 3;

struct StatisticalDataSlot {
    uint16_t usCount;  ///< Records in the ring.
    uint16_t usIndex;  ///< The record being filled.
    uint32_t uVersion;
    uint32_t uDataSize;  ///< Of one record.
    StatisticalData m_Data[kStatisticRecords];
};
static_assert(sizeof(StatisticalDataSlot) == 612);

struct StatisticalClientDataSlot {
    uint16_t usCount;
    uint16_t usIndex;
    uint32_t uVersion;
    uint32_t uDataSize;
    StatisticalClientData m_Data[kStatisticRecords];
};
static_assert(sizeof(StatisticalClientDataSlot) == 652);

enum STATISTICAL_DATA_TYPE : uint32_t {
    STATISTICAL_DATA_TYPE_SERVER_VDATABYTE = 1,
    STATISTICAL_DATA_TYPE_SERVER_VSENDBYTE = 2,
    STATISTICAL_DATA_TYPE_SERVER_VDROPBYTE = 3,
    STATISTICAL_DATA_TYPE_SERVER_VRESENDBYTE = 4,
    STATISTICAL_DATA_TYPE_SERVER_ADATABYTE = 5,
    STATISTICAL_DATA_TYPE_SERVER_ASENDBYTE = 6,
    STATISTICAL_DATA_TYPE_SERVER_ADROPBYTE = 7,
    STATISTICAL_DATA_TYPE_SERVER_ARESENDBYTE = 8,
    STATISTICAL_DATA_TYPE_SERVER_VRESENDREQCNT = 11,
    STATISTICAL_DATA_TYPE_SERVER_VCOMPLETEFPS = 12,
    STATISTICAL_DATA_TYPE_SERVER_ACOMPLETEFPS = 13,
    STATISTICAL_DATA_TYPE_SERVER_RESPONSETIME = 14,
    STATISTICAL_DATA_TYPE_CLIENT_FIRST = 15,
    STATISTICAL_DATA_TYPE_CLIENT_VRECVBYTE = 16,
    STATISTICAL_DATA_TYPE_CLIENT_VUSERBYTE = 17,
    STATISTICAL_DATA_TYPE_CLIENT_VDROPBYTE = 18,
    STATISTICAL_DATA_TYPE_CLIENT_VRESENDBYTE = 19,
    STATISTICAL_DATA_TYPE_CLIENT_VRESENDREQCNT = 20,
    STATISTICAL_DATA_TYPE_CLIENT_ARECVBYTE = 21,
    STATISTICAL_DATA_TYPE_CLIENT_AUSERBYTE = 22,
    STATISTICAL_DATA_TYPE_CLIENT_ADROPCNT = 23,
    STATISTICAL_DATA_TYPE_CLIENT_ARESENDBYTE = 24,
    STATISTICAL_DATA_TYPE_CLIENT_ARESENDREQCNT = 25,
    STATISTICAL_DATA_TYPE_CLIENT_VREPEATEBYTE = 28,
    STATISTICAL_DATA_TYPE_CLIENT_RESPONSETIME = 29,
    STATISTICAL_DATA_TYPE_LAST = 30,
};

namespace pelx {

/// A connection's two rings, each under its own lock.
struct StatisticRings {
    Mutex statisticalDataSlotLock;
    StatisticalDataSlot m_statisticalDataSlot{};
    Mutex statisticalClientDataSlotLock;
    StatisticalClientDataSlot m_statisticalClientDataSlot{};
};

/// Adds an event's value to its record. Events 1 and 5 count a frame as well; an event that names no
/// field changes nothing. The sending ring's advance is the caller's, before this.
void countStatistic(StatisticRings& rings, uint32_t event, uint32_t value);

/// Takes a ring that a peer sent (inner IO of type 1 or 2), whole in version 3 and record by record in an
/// older one. False, with nothing changed, when the message does not hold what its header states.
bool takeSendingRing(StatisticalDataSlot& ring, Bytes message);
bool takeClientRing(StatisticalClientDataSlot& ring, Bytes message);

}  // namespace pelx

PELX_BEGIN_EXPORTS

/// Moves the sending ring on at a frame: true when that closed a second, whose record then keeps the
/// bytes in the send queue.
bool _avCaluDoStatistics(pelx::StatisticRings& rings, uint32_t tick, uint32_t queueBytes);

/// Moves the client ring on; without reliable resend it stays in its first record.
void _avCaluClientDoStatistics(pelx::StatisticRings& rings, uint32_t tick, bool reliableResend);

/// The bytes produced (video, and audio when asked) by the current record and the closed ones that lie
/// wholly within [from, to]; 0 when fewer than `records` records count.
uint32_t _avGetCaluBitrateByTime(pelx::StatisticRings& rings, uint32_t from, uint32_t to, uint32_t records,
                                 bool withAudio);

/// Copies out the closed record that covers the moment and answers its index; -1 when none does.
int32_t _avGetCaluSlotByTime(pelx::StatisticRings& rings, uint32_t moment, StatisticalData* record);

/// The bytes waiting in the send queue: the packet protocol's AV frame FIFO, or the frame protocol's resend
/// buffer.
uint32_t _get_data_bytes_in_buffer(bool packetProtocol, packet_fifo_t* avFrames, block_fifo_t* resendBuffer);

/// A received ring in the host's byte order. Hosts are little-endian, as the wire is, so both leave the
/// ring as it is.
void Statistical_Data_Swap(StatisticalDataSlot* ring);
void Statistical_ClientData_Swap(StatisticalClientDataSlot* ring);

PELX_END_EXPORTS
