// The operation table at the head of every AV connection, and the records that its operations take.
// Public calls reach a connection only through this table.
#pragma once

#include <cstdint>

#include "pelx/export.h"

struct IVemroAV;
struct AVListenInConfig;
struct AVListenOutConfig;
struct AVConnectInConfig;
struct AVConnectOutConfig;

enum AV_SET_CONFIG : uint32_t {
    AV_SET_AUDIO_LOST_CONDITION = 0,
    AV_SET_SERVER_KUVE_RESET = 1,
    AV_SET_SERVER_KUVE_SETTING = 2,
    AV_SET_SERVER_RESEND_BUFFER_SIZE = 3,
    AV_SET_SERVER_DELAY_INTERVAL = 4,
    AV_SET_CLIENT_BUFFER_SIZE = 5,
    AV_SET_DROP_SETTING = 6,
};

enum AV_GET_CONFIG : uint32_t {
    AV_GET_SERVER_KUVE_STATUS = 0,
    AV_GET_SERVER_RESEND_BUFFER_SIZE = 1,
    AV_GET_SERVER_RESEND_BUFFER_USAGE_RATE = 2,
    AV_GET_SERVER_RESEND_FRAME_COUNT = 3,
    AV_GET_CLIENT_AUDIO_BUFFER_FRAME_COUNT = 4,
    AV_GET_CLIENT_BUFFER_USAGE_RATE = 5,
    AV_GET_CONNECTION_STATUS = 6,
};

enum AV_SET_INNER_CONFIG : uint32_t { AV_SET_INNER_FORCE_STOP = 1000 };

/// The stop bits of a role.
enum AV_STOP_FLAG : uint8_t { AV_STOP_BY_USER = 2, AV_STOP_BY_SDK = 4 };

/// What a frame or audio receive reports beside its result.
struct AVRecvOutConfig {
    uint32_t cb;
    int32_t nActualFrameSize;
    int32_t nExpectedFrameSize;
    int32_t nActualFrameInfoSize;
};

/// Targets 0 to 2 reset a server's buffers, 3 to 8 clean a client's.
struct AVCleanBufferConfig {
    uint32_t cb;
    uint32_t eCleanTarget;
    uint32_t nTimeoutMs;
};

struct IVemroAV {
    int32_t (*Listen)(IVemroAV* av, AVListenInConfig* in, AVListenOutConfig* out);
    int32_t (*Connect)(IVemroAV* av, AVConnectInConfig* in, AVConnectOutConfig* out);
    int32_t (*Stop)(IVemroAV* av);
    int32_t (*Exit)(IVemroAV* av);
    int32_t (*Set)(IVemroAV* av, AV_SET_CONFIG option, const void* record, int32_t size);
    int32_t (*Get)(IVemroAV* av, AV_GET_CONFIG option, void* record, int32_t size);
    int32_t (*SendData)(IVemroAV* av, int32_t type, const char* data, int32_t size, const void* frameInfo,
                        int32_t frameInfoSize);
    int32_t (*RecvData)(IVemroAV* av, int32_t type, char* buffer, int32_t max, char* frameInfo,
                        int32_t frameInfoMax, uint32_t* frameIndex, AVRecvOutConfig* out);
    int32_t (*SendIO)(IVemroAV* av, uint32_t type, const char* data, int32_t size);
    int32_t (*SendRequest)(IVemroAV* av, uint32_t type, const char* data, int32_t size, uint32_t timeoutSec);
    int32_t (*RecvIO)(IVemroAV* av, char* buffer, int32_t max, uint32_t* type, uint32_t timeoutMs);
    int32_t (*CleanBuf)(IVemroAV* av, AVCleanBufferConfig* config);
    int32_t (*SendIOExit)(IVemroAV* av);
};

/// The module's own operations follow the public ones.
struct IVemroAVInner {
    IVemroAV av;
    int32_t (*SetInner)(IVemroAV* av, AV_SET_INNER_CONFIG option, const void* record, int32_t size);
    int32_t (*StopInner)(IVemroAV* av, AV_STOP_FLAG flag);
};

// The functions bound to the slots, each written beside the work that it does.
PELX_BEGIN_EXPORTS

int32_t _avListen(IVemroAV* av, AVListenInConfig* in, AVListenOutConfig* out);
int32_t _avConnect(IVemroAV* av, AVConnectInConfig* in, AVConnectOutConfig* out);
int32_t _avStop(IVemroAV* av);
int32_t _avExit(IVemroAV* av);
int32_t _avSet(IVemroAV* av, AV_SET_CONFIG option, const void* record, int32_t size);
int32_t _avGet(IVemroAV* av, AV_GET_CONFIG option, void* record, int32_t size);
int32_t _avSendData(IVemroAV* av, int32_t type, const char* data, int32_t size, const void* frameInfo,
                    int32_t frameInfoSize);
int32_t _avRecvData(IVemroAV* av, int32_t type, char* buffer, int32_t max, char* frameInfo,
                    int32_t frameInfoMax, uint32_t* frameIndex, AVRecvOutConfig* out);
int32_t _avSendIO(IVemroAV* av, uint32_t type, const char* data, int32_t size);
int32_t _avSendRequest(IVemroAV* av, uint32_t type, const char* data, int32_t size, uint32_t timeoutSec);
int32_t _avRecvIO(IVemroAV* av, char* buffer, int32_t max, uint32_t* type, uint32_t timeoutMs);
int32_t _avCleanBuf(IVemroAV* av, AVCleanBufferConfig* config);
int32_t _avSendIOExit(IVemroAV* av);
int32_t _avSetInner(IVemroAV* av, AV_SET_INNER_CONFIG option, const void* record, int32_t size);
int32_t _avStopInner(IVemroAV* av, AV_STOP_FLAG flag);

PELX_END_EXPORTS
