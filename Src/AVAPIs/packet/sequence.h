// Wrap-around order of the packet protocol's numbers, the counters that hand them out, and the
// microsecond clock of BBR and pacing. Any thread; a counter belongs to whoever guards its connection.
#pragma once

#include <cstdint>

#include "pelx/export.h"

/// The numbers that one side of a connection gives its datagrams, packets and frames.
struct AVSendNumbers {
    uint16_t m_serialNo = 0;  ///< Datagram serials.
    uint16_t m_packetNo = 0;  ///< AV packets, kept across resends.
    uint16_t m_IOPacketNo = 0;
    uint16_t m_clientAckSerialNo = 0;
    uint32_t m_sendAVFrmNo = 0;  ///< Audio and video together.
    uint32_t m_sendAFrmNo = 0;
    uint32_t m_sendVFrmNo = 0;
    uint32_t m_sendIOFrmNo = 0;
};

PELX_BEGIN_EXPORTS

/// 1 when a comes after b in 16-bit wrap-around order, -1 when before, 0 when equal. At a distance of
/// exactly 32768 the larger number counts as the later one.
int32_t compareUint16(uint16_t a, uint16_t b);
int32_t comparePacketNo(uint16_t a, uint16_t b);

/// The same in 32 bits, for frame numbers.
int32_t compareUint32(uint32_t a, uint32_t b);
int32_t compareFrmNo(uint32_t a, uint32_t b);

/// Microseconds of the monotonic clock, the clock of BBR and pacing.
uint64_t GetTimeInMicroSecond(void);

/// Each hands out the counter's current value and then raises it by one, wrapping.
void _getPacketNo(AVSendNumbers* numbers, uint16_t* no);
void _getSerialNo(AVSendNumbers* numbers, uint16_t* no);
void _getIOPacketNo(AVSendNumbers* numbers, uint16_t* no);
void _setPacketNo(AVSendNumbers* numbers, uint16_t no);

PELX_END_EXPORTS
