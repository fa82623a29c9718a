// The records of a connection's Set and Get operations, each with its size in `cb`, and the functions of
// the receive side that some of them end in. The calling thread, under the connection lock.
#pragma once

#include <cstdint>

#include "connection/av_conn.h"

struct AVAudioLostCondition {
    uint32_t cb;
    uint32_t nLostCondition;
};
struct AVKUVEReset {
    uint32_t cb;
    uint32_t nResetLevel;  ///< AV_KUVE_LEVEL
};
struct AVKUVESetting {
    uint32_t cb;
    uint32_t bEnable;
    uint32_t nCleanBufferConditionSec;
    uint32_t nCleanBufferRatio;
    uint32_t nAdjustmentKeepTimeSec;
    uint32_t nIncreaseQualityCondSec;
    uint32_t nDecreaseRatio;
    uint32_t nInitLevel;
};
struct AVServerResendBufferSize {
    uint32_t cb;
    uint32_t nSize;  ///< KB
};
struct AVServerDelayInterval {
    uint32_t cb;
    uint16_t nPacketNum;
    uint16_t nDelayMs;
};
struct AVClientBufferSize {
    uint32_t cb;
    uint32_t nMaxBufSize;  ///< KB
    uint32_t bUsrSetup;
};
struct AVServerKUVEStatus {
    uint32_t cb;
    uint32_t nKUVELevel;
};
struct AVServerResendBufferUsage {
    uint32_t cb;
    float nUsageRate;
};
struct AVServerResendFrameCount {
    uint32_t cb;
    uint32_t nFrameCount;
};
struct AVClientAudioBufferFrameCount {
    uint32_t cb;
    uint32_t nFrameCount;
};
struct AVClientBufferUsage {
    uint32_t cb;
    float nUsageRate;
};
struct AVConnectionStatus {
    uint32_t cb;
    uint32_t AvVersion;
    uint16_t RoundTripTime;
    uint16_t LostRate;
    uint16_t BandWidth;
    uint16_t reserved;
    uint32_t MinRTT;
    uint32_t LastBw;
    uint32_t LastRtt;
    uint32_t LastCwnd;
    uint32_t InFlight;
};

static_assert(sizeof(AVAudioLostCondition) == 8 && sizeof(AVKUVEReset) == 8 && sizeof(AVKUVESetting) == 32);
static_assert(sizeof(AVServerResendBufferSize) == 8 && sizeof(AVServerDelayInterval) == 8);
static_assert(sizeof(AVClientBufferSize) == 12 && sizeof(AVServerKUVEStatus) == 8);
static_assert(sizeof(AVServerResendBufferUsage) == 8 && sizeof(AVServerResendFrameCount) == 8);
static_assert(sizeof(AVClientAudioBufferFrameCount) == 8 && sizeof(AVClientBufferUsage) == 8);
static_assert(sizeof(AVConnectionStatus) == 36);

// Written with the packet protocol's delivery (receive/), each on a connection of that protocol; the
// record above and these go once the delivery's header carries them.

/// Fills the status: 0, AV_ER_NOT_SUPPORTED off the packet protocol, AV_ER_INVALID_ARG for no record.
int32_t _avStatusCheck(AVConn* thiz, AVConnectionStatus* status);
/// The audio and video frames that wait for the application; 0 or a code.
int32_t avCheckAVFrameBuf_new(AVConn* thiz, int32_t* audioCount, int32_t* videoCount);
/// The receive buffer's use, 0 to 1.
float avClientRecvBufUsageRate_new(AVConn* thiz);
/// The frames that wait in the server's AV send queue; 0 or AV_ER_MEM_INSUFF.
int32_t _avGetResendQueueFrameCount(AVConn* thiz, int32_t* videoCount, int32_t* audioCount);
/// Tells the client the size of the server's send queue, in KB.
int32_t _avSetClientMaxBufSize(AVConn* thiz, uint32_t kb);
