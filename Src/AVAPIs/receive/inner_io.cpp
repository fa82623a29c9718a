// The inner IO frames that the two AV libraries exchange on the packet protocol, each handed to its
// handler by IO type. The read thread, under the connection lock.
#include <algorithm>

#include "module/av_module.h"
#include "qova_log.h"
#include "receive/receive_engine.h"
#include "request/request.h"
#include "send/clean_buffer.h"

namespace pelx::av {

namespace {

constexpr LogSource kLog{MODULE_AV, "AV"};

/// The client's buffer is 2.5 times what the server keeps for resending.
constexpr uint32_t kClientBufferPerServerKB = 5120 / 2;

template <class Record>
bool readBody(const uint8_t* body, uint32_t size, Record& out) {
    ByteReader reader(bytesAt(body, size));
    out = reader.read<Record>();
    return reader.ok();
}

void takeClientBufferSize(AVConn* thiz, const st_SetClientMaxBufSize& body) {
    AVUserConfig_t& config = thiz->avUserConfig;
    if (gUsrSetMaxClientBufKbSize.load() || config.bIsUsrSetupClientBufSize == 1) {
        LOG_I("user already setup maxClientBufSize[%d]", config.m_maxClientBufSize);
        return;
    }
    // In 64 bits, so that a size beyond what 32 bits hold cannot wrap round to a tiny buffer.
    const uint64_t bytes = uint64_t{body.maxBufSizeKB} * kClientBufferPerServerKB;
    config.m_maxClientBufSize = static_cast<uint32_t>(std::min<uint64_t>(bytes, UINT32_MAX));
    LOG_I("OPCODE_AV_SET_CLIENT_MAX_BUFFER_SIZE set maxClientBufSize[%d]", config.m_maxClientBufSize);
}

}  // namespace

}  // namespace pelx::av

using namespace pelx;
using namespace pelx::av;

int32_t _doIOTypeInner_new(AVConn* thiz, uint32_t ioType, const uint8_t* body, uint32_t size) {
    LOG_D("_doIOTypeInner_new: ioType=0x%X", ioType);
    switch (ioType) {
        case OPCODE_AV_RESET_BUFFER_1:
        case OPCODE_AV_RESET_BUFFER_1_ACK:
        case OPCODE_AV_CLEAN_BUFFER:
        case OPCODE_AV_CLEAN_BUFFER_ACK:
            return _avDoCleanResetInnerIO(thiz, ioType, body, static_cast<int32_t>(size));
        case OPCODE_AV_SET_CLIENT_MAX_BUFFER_SIZE: {
            // Only a server tells a client its size.
            st_SetClientMaxBufSize bufferSize{};
            if (thiz->avInfo.m_SorC != 1 && readBody(body, size, bufferSize))
                takeClientBufferSize(thiz, bufferSize);
            return 0;
        }
        default:
            if (ioType >= OPCODE_AV_REQUEST_TOKEN && ioType <= OPCODE_AV_REQUEST_JSON_ACK)
                return _doRequestInnerIO(thiz, ioType, body, size);
            return 0;
    }
}
