// The frame protocol's messages after the 24-byte head: their records, the reader that bounds a datagram
// before anything acts on it, and the one writer of a datagram. Any thread; the writer's caller holds the
// connection lock.
#pragma once

#include <cstdint>
#include <cstring>
#include <type_traits>

#include "bytes.h"
#include "connection/av_conn.h"
#include "message/head.h"

namespace pelx::av::frame {

inline constexpr size_t kHeadBytes = sizeof(AVPacketHead);
inline constexpr size_t kMaxBody = 1280;
/// Video frames travel in pieces of this many bytes, the last one shorter.
inline constexpr uint32_t kPieceBytes = 1024;
/// A packet's index in its frame has 16 bits.
inline constexpr uint32_t kMaxPiecesInFrame = 0x10000;
inline constexpr uint16_t kMaxResendPositions = 635;
inline constexpr uint32_t kMaxIoData = 1020;
inline constexpr uint32_t kIoTypeBytes = 4;
/// IO types from here on are the application's; those below are inner messages.
inline constexpr uint32_t IOTYPE_USER_DEFINED_START = 256;
inline constexpr uint32_t kAudioInVideoMagic = 0x4155444F;
inline constexpr uint16_t kMaxAudioRequest = 256;

// Head versions of the peer from which a message carries what its name says.
inline constexpr uint16_t kEchoesReserveFrom = 7;  ///< the tick in reserve1, and sendTimeMs in op 9

enum InnerIoType : uint32_t {
    IOTYPE_INNER_STATISTICAL_DATA = 1,
    IOTYPE_INNER_STATISTICAL_CLIENT_DATA = 2,
    IOTYPE_INNER_RESET_VIDEO_SEND = 187,
    IOTYPE_INNER_SND_DATA_DELAY = 255,
};

enum AvResetType : uint32_t { kResetVideo = 0, kResetAudio = 1, kResetAll = 2 };

struct st_VideoReqResend {
    uint32_t nFrmNo;
    uint32_t sendTimeMs;
    uint16_t nRequestResendCnt;  ///< 0 asks for the whole frame
    uint16_t nPos[kMaxResendPositions];
};
static_assert(sizeof(st_VideoReqResend) == kMaxBody);
inline constexpr size_t kRequestHeadBytes = 10;
inline constexpr size_t kWholeFrameRequestBytes = 12;

inline size_t requestBytes(uint16_t count) {
    return count == 0 ? kWholeFrameRequestBytes : kRequestHeadBytes + 2 * size_t{count};
}

struct st_VideoCompleted {
    uint32_t nFrmNo;
    uint32_t sendTimeMs;
};
static_assert(sizeof(st_VideoCompleted) == 8);
using st_AudioCompleted = st_VideoCompleted;

struct st_VideoLost {
    uint32_t nFrmNo;
};
static_assert(sizeof(st_VideoLost) == 4);
using st_AudioLost = st_VideoLost;

struct st_ResetData {
    uint32_t nResetType;
    uint32_t nVideoSerialNo;
    uint32_t nAudioSerialNo;
};
static_assert(sizeof(st_ResetData) == 12);

struct st_ResetAckData {
    uint32_t nResetType;
    uint32_t nVideoSerialNo;
    uint32_t nAudioSerialNo;
    uint32_t nVideoFrmNo;
    uint32_t nAudioFrmNo;
};
static_assert(sizeof(st_ResetAckData) == 20);

struct st_ClientReset {
    uint32_t nResetSerialNo;
    uint32_t nExpectedFrmNo;
};
static_assert(sizeof(st_ClientReset) == 8);

struct FRAMEINFO_EX_t {
    uint32_t magic;
    uint32_t frameInfoSize;
};
static_assert(sizeof(FRAMEINFO_EX_t) == 8);

/// A datagram read and bounded: its head, and the body bytes that arrived after it (at most kMaxBody).
struct FrameDatagram {
    AVPacketHead head{};
    Bytes body;
    Bytes whole;  ///< The datagram as it came, for the login's own reader.
};

/// False for anything shorter than its head, or than the payLoad that the head announces.
bool readFrameDatagram(Bytes datagram, FrameDatagram& out);

/// The record at the start of a body; false when the body is shorter.
template <class Record>
bool readRecord(Bytes body, Record& out) {
    static_assert(std::is_trivially_copyable_v<Record>);
    if (body.size() < sizeof(Record)) return false;
    std::memcpy(&out, body.data(), sizeof(Record));
    return true;
}

/// A head as this side writes it: cleared, with the op code, the type and our version.
AVPacketHead frameHead(uint8_t opCode, uint8_t type);

/// Writes the head and the body as one datagram: the channel's write result.
int32_t writeFrame(AVConn* conn, const AVPacketHead& head, Bytes body = {});

template <class Record>
int32_t writeFrameRecord(AVConn* conn, const AVPacketHead& head, const Record& record,
                         size_t size = sizeof(Record)) {
    return writeFrame(conn, head, bytesOf(record).first(size));
}

/// The channel's write codes for a session that went, as AV codes: 0 for any other result.
int32_t sessionWriteCode(int32_t written);

/// Marks the connection with a session that the write met; true when it did.
bool markSessionWrite(AVConn* conn, int32_t written);

/// A failed write as AV answers it to the application: a session's end by AV's names for it, a code of
/// the secure channel raised into AV's range, any other code as the core gave it.
int32_t writeFailureCode(int32_t written);

/// The low 16 bits of the tick, which a data packet carries in reserve1.
inline uint16_t tick16(uint32_t now) {
    return static_cast<uint16_t>(now & 0xFFFF);
}
inline void setReserve(AVPacketHead& head, uint16_t value) {
    std::memcpy(head.reserve1, &value, sizeof value);
}
inline uint16_t reserveOf(const AVPacketHead& head) {
    uint16_t value = 0;
    std::memcpy(&value, head.reserve1, sizeof value);
    return value;
}

/// The round-trip estimate after one sample, held within 10 to 6000 ms.
uint16_t nextRespondTime(uint16_t current, int32_t sampleMs);

/// Wrap-around order of frame numbers: positive when a comes after b.
inline int32_t __av_diff(uint32_t a, uint32_t b) {
    return static_cast<int32_t>(a - b);
}

}  // namespace pelx::av::frame
