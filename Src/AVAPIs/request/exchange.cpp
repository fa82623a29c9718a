// A client's request from its writing to its answer: the request goes into the list of those that wait,
// is queued as one inner IO frame, and its caller sleeps on the connection's waiter event until the answer's
// handler marks it, the time runs out or the connection ends. The caller's thread, under the connection
// lock but while it sleeps; the answer's handler runs on the read thread under the same lock.
//
// The list entry of a request is gone whenever its call returns, so no late answer reaches a caller that
// left; a stop that released the list took the entries with it.
#include <chrono>

#include "module/av_module.h"
#include "pelx/core/setup.h"
#include "qova_log.h"
#include "request/request.h"
#include "request/request_list.h"
#include "scope.h"
#include "send/send_packet.h"
#include "send/send_queues.h"

namespace {

using namespace pelx;
using namespace pelx::av;

constexpr LogSource kLog{MODULE_AV, "AV"};

/// The peer's packet version from which it reads and writes the JSON form.
constexpr uint16_t kLastRecordFormVersion = 10;
/// How often a waiting request looks at its session, whose end the core tells no event.
constexpr uint32_t kSessionCheckMs = 50;
/// PELX_GetAuthenticationType: the session's device works without an authentication key, or with one.
constexpr int32_t kNoAuthKey = -1;
constexpr int32_t kAuthKey = 0;

using DataBlock = Block<char>;

/// The request's data in the form that the peer reads.
int32_t writeRequest(AVConn* conn, uint32_t op, uint32_t serial, const uint8_t* buf, DataBlock& data,
                     uint32_t& size) {
    char* written = nullptr;
    int32_t result = AV_ER_INVALID_ARG;
    switch (op) {
        case OPCODE_AV_REQUEST_TOKEN:
            result =
                _gen_token_request(conn, serial, reinterpret_cast<const RequestToken*>(buf), &written, &size);
            break;
        case OPCODE_AV_REQUEST_TOKEN_DELETE:
            result = _gen_token_delete_request(conn, serial, reinterpret_cast<const RequestDeleteToken*>(buf),
                                               &written, &size);
            break;
        case OPCODE_AV_REQUEST_IDENTITY_ARRAY:
            result = _gen_identity_array_request(conn, serial, &written, &size);
            break;
        case OPCODE_AV_REQUEST_ABILITY:
            result = _gen_ability_request(conn, serial, &written, &size);
            break;
        case OPCODE_AV_REQUEST_CHANGE_PWD: {
            // A session whose state cannot be read has ended; the wait below tells how.
            const int32_t auth = PELX_GetAuthenticationType(conn->avInfo.m_nSID);
            if (auth == kNoAuthKey) return AV_ER_NOT_SUPPORTED;
            if (auth != kAuthKey) return sessionFate(auth);
            result = _gen_change_password_request(
                conn, serial, reinterpret_cast<const RequestChangePassword*>(buf), &written, &size);
            break;
        }
        case OPCODE_AV_REQUEST_JSON:
            result = _gen_json_request(conn, serial, reinterpret_cast<const SendJsonRequestData*>(buf),
                                       &written, &size);
            break;
        default:
            return AV_ER_INVALID_ARG;
    }
    data.reset(written);
    return result;
}

/// Waits for the answer: its error code, or why the wait ended.
int32_t awaitAnswer(AVConn* conn, const RequestItem& item, uint32_t timeoutSec, uint32_t frmNo,
                    uint16_t first, uint16_t last) {
    const Deadline deadline =
        timeoutSec == 0 ? Deadline::never() : Deadline::after(std::chrono::seconds(timeoutSec));
    for (;;) {
        const uint32_t seen = conn->sendWaiters.notices();
        if (item.acked) {
            LOG_D("ioCtrlNo[%d] acked, error_code[%d]", frmNo, item.error_code);
            return item.error_code;
        }
        if (const int32_t ended = waitEndedBy(conn); ended != 0) return ended;
        if (deadline.passed()) {
            LOG_D("ioCtrlNo[%d] timeout", frmNo);
            avPutExitToIOFrameFifo(&conn->avInfo, item.op_code, frmNo, first, last);
            return AV_ER_TIMEOUT;
        }
        waitForPeer(conn, seen, kSessionCheckMs);
    }
}

}  // namespace

uint32_t _getRequestSerial(AVInfo_t* info) {
    return info->request_serial++;
}

bool _is_remote_support_json_request(const AVConn* conn) {
    return conn->avInfo.remote_version > kLastRecordFormVersion;
}

int32_t _get_request_serial(const AVConn* conn, const QOVAJsonObject* object, uint32_t* serial) {
    if (conn == nullptr || object == nullptr || serial == nullptr) return AV_ER_INVALID_ARG;
    // Written as a signed 32-bit integer: a serial past 2^31 comes back negative, and the same 32 bits.
    int32_t value = 0;
    const int32_t result = QOVA_Json_Obj_Get_Sub_Obj_Int(object, "Serial", &value);
    if (result == QOVA_JSON_ER_NoERROR) *serial = static_cast<uint32_t>(value);
    return result;
}

int32_t compareRequestSerial(uint32_t a, uint32_t b) {
    return compareUint32(a, b);
}

int32_t avSendRequest(AVConn* conn, uint32_t op_code, uint8_t* buf, int32_t /*buf_size*/,
                      uint32_t timeout_sec) {
    const Lock lock(conn->avConnLock);
    AVInfo_t& info = conn->avInfo;
    if (!isAVConnConnected(conn) || buf == nullptr) return AV_ER_INVALID_ARG;
    IVemroChannel* channel = conn->channelInterface;
    if (channel->ops.GetRole(channel) == kRoleServer) return AV_ER_NOT_SUPPORTED;

    const uint32_t serial = _getRequestSerial(&info);
    DataBlock data;
    uint32_t size = 0;
    if (const int32_t written = writeRequest(conn, op_code, serial, buf, data, size); written != 0)
        return written;
    // A device drops an IO frame of more packets than it holds, and every IO frame after it would wait
    // behind it until its time runs out: such a request is refused before it takes a number.
    if (size >= static_cast<uint32_t>(kMaxIoMessageBytes)) return AV_ER_EXCEED_MAX_SIZE;

    uint32_t frmNo = 0;
    __getIOCtrlFrmNo(&info, &frmNo);
    RequestItem item{
        .acked = false, .buf = buf, .error_code = 0, .request_serial = serial, .op_code = op_code};
    packet_fifo_t* list = info.m_pSBlockFIFORequestList;
    if (!addRequestItem(list, &item, frmNo)) {
        --info.m_sendIOFrmNo;
        return AV_ER_MEM_INSUFF;
    }
    // Whatever ends the wait, the entry goes with the call, unless a stop released the list meanwhile.
    const ScopeExit unlist([&] {
        if (info.m_bInfoReady && info.m_pSBlockFIFORequestList == list)
            qova_packet_FifoRemoveFrameByFrmNo(list, frmNo);
    });
    uint16_t first = 0;
    uint16_t last = 0;
    int32_t result = avPutDataToIOFrameFifo(&info, op_code, reinterpret_cast<const uint8_t*>(data.get()),
                                            size, frmNo, kRequestFlags, &first, &last);
    if (result != 0) {
        abandonIoFrame(info, op_code, frmNo, first, last);
        return result;
    }
    result = awaitAnswer(conn, item, timeout_sec, frmNo, first, last);
    LOG_D("avSendRequest ret[%d]", result);
    return result;
}

int32_t _avSendRequest(IVemroAV* av, uint32_t type, const char* data, int32_t size, uint32_t timeoutSec) {
    if (!_IsAvInitialized()) return AV_ER_NOT_INITIALIZED;
    AVConn* conn = avConnOf(av);
    if (!speaksPacketProtocol(conn)) return AV_ER_NOT_SUPPORTED;
    return avSendRequest(conn, type, reinterpret_cast<uint8_t*>(const_cast<char*>(data)), size, timeoutSec);
}

int32_t avPutRequestAckToIOFrameFifo(AVInfo_t* info, uint32_t ioType, const char* data, int32_t data_size) {
    uint32_t frmNo = 0;
    __getIOCtrlFrmNo(info, &frmNo);
    uint16_t first = 0;
    uint16_t last = 0;
    const int32_t result =
        avPutDataToIOFrameFifo(info, ioType, reinterpret_cast<const uint8_t*>(data),
                               static_cast<uint32_t>(data_size), frmNo, kRequestFlags, &first, &last);
    if (result != 0) abandonIoFrame(*info, ioType, frmNo, first, last);
    LOG_D("Put IOFrm[%d] size[%d] ioType[0x%X] ret[%d]", frmNo, data_size, ioType, result);
    return result;
}
