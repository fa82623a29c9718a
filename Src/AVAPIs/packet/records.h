// The records of the packet protocol as they stand on the wire, little-endian, and the numbers that they
// carry. Plain data, shared by the receive and send engines of every connection.
#pragma once

#include <cstddef>
#include <cstdint>
#include <type_traits>

#include "message/op_codes.h"

/// First in every datagram of the packet protocol.
struct AVNewPacketHead {
    uint8_t payLoadType;  ///< _AV_PACKET_TYPE.
    uint8_t flags;        ///< The op code in type 0, else pelx::av::HeadFlag bits.
    uint16_t version;
    uint16_t nSerialNo;  ///< One more for every datagram the sender writes.
    uint8_t reserve1[2];
};

/// After the head when its flags carry kStatisticFollows.
struct AVStatistic {
    uint16_t nTimestamp;    ///< Low 16 bits of the sender's tick.
    uint16_t nRespondTime;  ///< The sender's respond time, in milliseconds.
    uint16_t reserved[2];
};

/// Places a packet in its FEC group. A zero kValue takes the packet out of FEC.
struct AVFECHead {
    uint16_t nFECGroup;
    uint8_t nSerial;  ///< Data packets 0 to n-1, parity packets n to n+k-1.
    uint8_t nFECnValue;
    uint8_t nFECkValue;
    uint8_t reserved[3];
};

/// In every data, resend and IO packet, and in every FEC datagram.
struct AVFrameHead {
    uint8_t nPacketType;
    uint8_t nFlags;  ///< The op code of an IO packet; kLastPacket in the last packet of an AV frame.
    uint16_t nPacketNo;
    uint16_t nSequenceCount;  ///< Packets of the frame.
    uint16_t nSequenceNo;     ///< Position; in the last packet of an AV frame, its frame information's size.
    uint16_t nPayload;
    uint8_t reserved[2];  ///< The checksum, when FEC is on.
    uint32_t nFrmNo;
    uint32_t nAVFrmNo;  ///< Within audio or video alone; 0 for IO.
};

/// The fixed part of an acknowledgement; nLostCount numbers of 16 bits follow.
struct AVFrameACK {
    uint16_t nPacketNo;     ///< Every AV packet up to this one arrived.
    uint16_t nPacketEndNo;  ///< The newest seen, or the newest listed when the list was cut.
    uint16_t nIOPacketNo;   ///< Last packet of the last IO frame completed in order.
    uint16_t nLostCount;
    uint16_t nCleanBuffer;
    uint16_t nSerialNo;
    uint16_t nSendTime;
};

struct AVStatisticACK {
    uint16_t nTimestamp;  ///< Of the statistic being answered.
    uint16_t nSerialDiff;
    uint16_t nRecvCount;
    uint16_t nLostRate;    ///< Percent.
    uint16_t nRepeatRate;  ///< Percent.
    uint16_t nDropRate;    ///< Percent.
};

/// The body of the clean and reset requests and of their acknowledgements.
struct st_CleanBufNew {
    uint16_t nSerial;
    uint16_t nPacketNo;
    uint32_t nFrmNo;
};
using st_CleanBufAck = st_CleanBufNew;
using st_ResetBufNew = st_CleanBufNew;
using st_ResetBufAck = st_CleanBufNew;

struct st_SetClientMaxBufSize {
    uint32_t maxBufSizeKB;
};

/// Says that the sender gave up an IO frame.
struct IOCtrlExit {
    uint32_t nFrmNo;
    uint16_t nPacketNo;  ///< Of that frame's last packet.
    uint8_t reserved[2];
};

namespace pelx::av {

/// The record has this size and no padding, through which a sender's stack could leak.
template <class Record, size_t Size>
inline constexpr bool kIsPacketRecord =
    sizeof(Record) == Size&& std::has_unique_object_representations_v<Record>;

}  // namespace pelx::av

static_assert(pelx::av::kIsPacketRecord<AVNewPacketHead, 8>);
static_assert(pelx::av::kIsPacketRecord<AVStatistic, 8>);
static_assert(pelx::av::kIsPacketRecord<AVFECHead, 8>);
static_assert(pelx::av::kIsPacketRecord<AVFrameHead, 20>);
static_assert(pelx::av::kIsPacketRecord<AVFrameACK, 14>);
static_assert(pelx::av::kIsPacketRecord<AVStatisticACK, 12>);
static_assert(pelx::av::kIsPacketRecord<st_CleanBufNew, 8>);
static_assert(pelx::av::kIsPacketRecord<st_SetClientMaxBufSize, 4>);
static_assert(pelx::av::kIsPacketRecord<IOCtrlExit, 8>);

namespace pelx::av {

inline constexpr uint16_t kPacketVersion = 11;

/// Bits of the head's flags in every type but 0.
enum HeadFlag : uint8_t {
    kLastPacket = 0x01,      ///< Also in AVFrameHead::nFlags of an AV packet.
    kAcknowledgeNow = 0x04,  ///< Nothing more is queued, or the budget is spent.
    kStatisticFollows = 0x08,
};

inline constexpr size_t kMaxAVPayload = 1024;
inline constexpr size_t kIoTypeBytes = 4;  ///< Heads the payload of an IO frame's first packet.
inline constexpr size_t kFECShardBytes = sizeof(AVFrameHead) + kMaxAVPayload;
inline constexpr size_t kMaxLostEntries = 632;
inline constexpr size_t kNewPacketBodyBytes = 1280;  ///< The room that a side builds a datagram in.
inline constexpr size_t kMaxDataDatagram =
    sizeof(AVNewPacketHead) + sizeof(AVStatistic) + sizeof(AVFECHead) + sizeof(AVFrameHead) + kMaxAVPayload;
inline constexpr size_t kParityDatagram =
    sizeof(AVNewPacketHead) + sizeof(AVFECHead) + sizeof(AVFrameHead) + kFECShardBytes;

static_assert(kFECShardBytes == 1044);
static_assert(kMaxDataDatagram == 1068 && kParityDatagram == 1080);
static_assert(sizeof(AVFrameACK) + 2 * kMaxLostEntries <= kNewPacketBodyBytes);

constexpr bool isDataType(uint8_t type) {
    return type >= PACKET_AUDIO && type <= PACKET_VIDEO_P_RESEND;
}
constexpr bool isResendType(uint8_t type) {
    return type == PACKET_AUDIO_RESEND || type == PACKET_VIDEO_I_RESEND || type == PACKET_VIDEO_P_RESEND;
}
constexpr bool isLoginOp(uint8_t op) {
    return op == OPCODE_AV_LOGIN || op == OPCODE_AV_LOGIN_1 || op == OPCODE_AV_LOGIN_1_RESP;
}

}  // namespace pelx::av
