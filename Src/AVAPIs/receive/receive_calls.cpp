// The application's receive calls on the packet protocol: one frame, one IO message, and the
// operations that lead to them. The application's threads; each holds the connection lock only while
// it looks and copies, never while it waits.
#include "frame/frame_protocol.h"
#include "module/av_module.h"
#include "pelx/core/session.h"
#include "qova_log.h"
#include "receive/receive_engine.h"
#include "receive/receive_parts.h"

namespace pelx::av {

namespace {

constexpr LogSource kLog{MODULE_AV, "AV"};

/// A wait for an IO message looks again at least this often: a session's end is not told to it.
constexpr int64_t kIoLookMs = 10;
constexpr uint32_t kLowestUserIoType = 256;

/// What the read thread saw of the session, or what the core says of it now.
int32_t sessionStatus(const AVConn* thiz) {
    const AVInfo_t& info = thiz->avInfo;
    const int32_t status = PELX_Check_Session_Status(info.m_nSID);
    if (info.m_bExit != 0 || status == PELX_ER_SESSION_CLOSE_BY_REMOTE) return AV_ER_SESSION_CLOSE_BY_REMOTE;
    if (info.m_bAbortedSess != 0 || status == PELX_ER_REMOTE_TIMEOUT_DISCONNECT)
        return AV_ER_REMOTE_TIMEOUT_DISCONNECT;
    if (info.m_bInvalidSID != 0 || status == PELX_ER_INVALID_SID) return AV_ER_INVALID_SID;
    return status < 0 ? status : 0;
}

using pelx::fifo::releaseChain;

/// Puts an IO frame back at the head of its list, where it was.
void putBack(packet_fifo_t* list, packet_t* chain) {
    // Reversed in place, so that putting each entry before the head restores the order with no memory
    // of its own: a vector here could only end the process when memory runs out.
    packet_t* reversed = nullptr;
    while (chain != nullptr) {
        packet_t* next = chain->p_next;
        chain->p_next = reversed;
        reversed = chain;
        chain = next;
    }
    while (reversed != nullptr) {
        packet_t* next = reversed->p_next;
        reversed->p_next = nullptr;
        if (qova_packet_FifoPrepend(list, reversed) == 0) qova_packet_Release(reversed);
        reversed = next;
    }
}

enum class IoTake : uint8_t { none, delivered, tooSmall };

/// Takes one user IO message, passing over the inner ones. Under the connection lock.
IoTake takeIoMessage(AVConn* thiz, uint32_t* pioType, char* buffer, int32_t max, int32_t& length) {
    packet_fifo_t* list = thiz->avInfo.m_pCBlockFIFORecvIOFrame;
    for (;;) {
        if (qova_packet_FifoCount(list) == 0) return IoTake::none;
        const uint32_t frmNo = qova_packet_FifoGetFirstFrmNo(list);
        packet_t* chain = qova_packet_FifoGetByFrmNo(list, frmNo);
        if (chain == nullptr) return IoTake::none;
        LOG_D("avRecvIOCtrl_new recv IOFrm[%d] from m_pCBlockFIFORecvIOFrame", frmNo);
        uint32_t ioType = 0;
        copyBytes(mutableBytesAt(&ioType, sizeof(ioType)), bytesAt(chain->p_buffer, chain->i_buffer));
        LOG_D("avRecvIOCtrl_new opCode[%d]", ioType);
        uint64_t size = 0;
        for (const packet_t* entry = chain; entry != nullptr; entry = entry->p_next)
            size += entry == chain ? entry->i_buffer - kIoTypeBytes : entry->i_buffer;
        if (size > static_cast<uint64_t>(buffer != nullptr ? max : 0)) {
            putBack(list, chain);
            return IoTake::tooSmall;
        }
        int32_t at = 0;
        for (const packet_t* entry = chain; entry != nullptr; entry = entry->p_next) {
            const uint32_t skip = entry == chain ? kIoTypeBytes : 0;
            at += static_cast<int32_t>(copyBytes(mutableBytesAt(buffer + at, entry->i_buffer - skip),
                                                 bytesAt(entry->p_buffer + skip, entry->i_buffer - skip)));
        }
        releaseChain(chain);
        if (ioType < kLowestUserIoType) continue;  // ours, not the application's
        if (pioType != nullptr) *pioType = ioType;
        length = at;
        return IoTake::delivered;
    }
}

}  // namespace

int32_t _AvCheckChannelLastStatus(AVConn* thiz) {
    // Under the lock: a start or a stop builds the state anew under it, while a call may be on its way in.
    const Lock lock(thiz->avConnLock);
    switch (thiz->avInfo.ePELXChannelStatus.load()) {
        case PELX_SESSION_CLOSE:
            return AV_ER_CHANNEL_SESSION_CLOSED;
        case PELX_DEINITIALIZED:
            return AV_ER_PELX_DEINITIALIZED;
        default:
            return 0;
    }
}

}  // namespace pelx::av

using namespace pelx;
using namespace pelx::av;

int32_t avRecvData_new(AVConn* thiz, int32_t recv_data_type, char* data_buf, int32_t data_buf_size,
                       int32_t* out_data_size, int32_t* out_frm_size, char* frm_info_buf,
                       int32_t frm_info_buf_size, int32_t* out_frm_info_size, uint32_t* frm_no,
                       int32_t* out_data_type) {
    if (thiz == nullptr || data_buf == nullptr || out_data_size == nullptr || out_frm_size == nullptr ||
        frm_info_buf == nullptr || out_frm_info_size == nullptr || frm_no == nullptr ||
        out_data_type == nullptr || data_buf_size <= 0 || frm_info_buf_size <= 0)
        return AV_ER_INVALID_ARG;
    const Lock lock(thiz->avConnLock);
    AVInfo_t& info = thiz->avInfo;
    if (const int32_t closed = _AvCheckChannelLastStatus(thiz); closed < 0) return closed;
    const int32_t status = sessionStatus(thiz);
    const int32_t stopped = _checkAVConnAVClientStoped(thiz);
    if (status >= 0 && stopped < 0)
        LOG_D("avRecvData_new SID[%d] ChID[%d]: _checkAVClientStoped(.)=%d", sidOf(thiz), chidOf(thiz),
              stopped);
    // The frames that the peer sent before it went are still read; only then does its going answer.
    const int32_t gone = status < 0 ? status : stopped;
    if (gone < 0 && gone != AV_ER_SESSION_CLOSE_BY_REMOTE && gone != AV_ER_REMOTE_TIMEOUT_DISCONNECT)
        return gone;
    _putPacketIntoFrameQueue(thiz);
    _putFrameIntoRecvQueue(thiz);
    const int32_t result =
        avGetFrameData(thiz, recv_data_type, data_buf, data_buf_size, out_data_size, out_frm_size,
                       frm_info_buf, frm_info_buf_size, out_frm_info_size, out_data_type);
    const bool frame = result >= 0 || result == AV_ER_INCOMPLETE_FRAME || result == AV_ER_LOSED_THIS_FRAME;
    if (frame) {
        const bool audio = *out_data_type == 1;
        *frm_no = audio ? info.usrRcvFrmIdx++ : info.m_nExpectedFrmNo++;
        LOG_V(audio ? "SID[%d] ChID[%d] recv audio[%d] avGetFrameData[%d] out_frm_size[%d]"
                    : "SID[%d] ChID[%d] recv video[%d] avGetFrameData[%d] out_frm_size[%d]",
              sidOf(thiz), chidOf(thiz), *frm_no, result, *out_frm_size);
        ++info.m_usrRecvAVFrmNo;
    }
    if (info.bResend == 0)
        qova_packet_FifoRemoveAllFramesLessThanFrmNo(info.m_pCBlockFIFOAVFrame, info.m_recvAVFrmNo + 1);
    return gone < 0 && result == AV_ER_DATA_NOREADY ? gone : result;
}

/// The same call on the frame protocol, which has its own video and audio paths (type 1 is audio).
int32_t avRecvData_old(AVConn* thiz, int32_t type, char* buffer, int32_t max, char* frameInfo,
                       int32_t frameInfoMax, uint32_t* frameIndex, AVRecvOutConfig& out) {
    if (buffer == nullptr || frameIndex == nullptr || max <= 0) return AV_ER_INVALID_ARG;
    const Lock lock(thiz->avConnLock);
    AVInfo_t& info = thiz->avInfo;
    if (const int32_t closed = _AvCheckChannelLastStatus(thiz); closed < 0) return closed;
    if (const int32_t status = sessionStatus(thiz); status < 0) return status;
    if (const int32_t stopped = _checkAVConnAVClientStoped(thiz); stopped < 0) {
        LOG_D("avRecvFrameData2(.) SID[%d] chID[%d] _checkAVConnAVClientStoped(.)=%d", sidOf(thiz),
              chidOf(thiz), stopped);
        return stopped;
    }
    if (type == 1) return frame::_avRecvAudioData_old(thiz, buffer, max, frameInfo, frameInfoMax, frameIndex);
    if (info.bResend != 0 && info.bSendAudioWithVideo != 0)
        info.nCallRecvVideoTime = qova_platform_GetTickCount();
    return frame::_avRecvFrameData_new(thiz, buffer, max, &out.nActualFrameSize, &out.nExpectedFrameSize,
                                       frameInfo, frameInfoMax, &out.nActualFrameInfoSize, frameIndex);
}

int32_t avRecvIOCtrl_new(AVConn* thiz, uint32_t* pioType, char* ioCtrlBuf, int32_t ioCtrlBufMaxSize,
                         uint32_t timeout_ms) {
    if (thiz == nullptr) return AV_ER_INVALID_ARG;
    if (const int32_t closed = _AvCheckChannelLastStatus(thiz); closed < 0) return closed;
    AVInfo_t& info = thiz->avInfo;
    const Deadline end = Deadline::afterMs(timeout_ms);
    for (bool first = true;; first = false) {
        {
            const Lock lock(thiz->avConnLock);
            // Under the lock, since a stop builds the event anew under it.
            const uint32_t seen = info.m_ioFrameReady.notices();
            // A state that a stop released names no session any more: the stop is the answer.
            if (info.m_nSID == -1)
                return info.m_SorC == 1 ? AV_ER_SERVER_FORCE_STOPPED : AV_ER_CLIENT_FORCE_STOPPED;
            // A session that the application closes during the wait is no longer valid either; the
            // channel's record of the close tells why, as it does to a call that begins afterwards.
            if (const int32_t closed = _AvCheckChannelLastStatus(thiz); closed < 0) return closed;
            if (info.force_stop_server != 0) return AV_ER_SERVER_FORCE_STOPPED;
            if (info.force_stop_client != 0) return AV_ER_CLIENT_FORCE_STOPPED;
            // What the peer sent before it went is read first: a peer whose message was acknowledged
            // may close at once, and its last word would otherwise be lost to the news of its going.
            _putPacketIntoFrameQueue(thiz);
            int32_t length = 0;
            switch (takeIoMessage(thiz, pioType, ioCtrlBuf, ioCtrlBufMaxSize, length)) {
                case IoTake::delivered:
                    return length;
                case IoTake::tooSmall:
                    return AV_ER_BUFPARA_MAXSIZE_INSUFF;
                case IoTake::none:
                    break;
            }
            if (const int32_t status = sessionStatus(thiz); status < 0) return status;
            if (!first && (timeout_ms == 0 || end.passed()))
                return timeout_ms != 0 ? AV_ER_TIMEOUT : AV_ER_DATA_NOREADY;
            if (timeout_ms != 0)
                waitInState(thiz, info.m_ioFrameReady, seen, std::min(end, Deadline::afterMs(kIoLookMs)));
        }
    }
}

int32_t _avRecvData(IVemroAV* av, int32_t type, char* buffer, int32_t max, char* frameInfo,
                    int32_t frameInfoMax, uint32_t* frameIndex, AVRecvOutConfig* out) {
    if (!_IsAvInitialized()) return AV_ER_NOT_INITIALIZED;
    AVConn* thiz = avConnOf(av);
    int32_t dataType = 0;
    AVRecvOutConfig sizes{};
    AVRecvOutConfig& to = out != nullptr ? *out : sizes;
    if (!speaksPacketProtocol(thiz))
        return avRecvData_old(thiz, type, buffer, max, frameInfo, frameInfoMax, frameIndex, to);
    return avRecvData_new(thiz, type, buffer, max, &to.nActualFrameSize, &to.nExpectedFrameSize, frameInfo,
                          frameInfoMax, &to.nActualFrameInfoSize, frameIndex, &dataType);
}

int32_t _avRecvIO(IVemroAV* av, char* buffer, int32_t max, uint32_t* type, uint32_t timeoutMs) {
    if (!_IsAvInitialized()) return AV_ER_NOT_INITIALIZED;
    if (buffer == nullptr && type == nullptr) return AV_ER_INVALID_ARG;
    AVConn* thiz = avConnOf(av);
    if (!speaksPacketProtocol(thiz)) {
        if (const int32_t closed = _AvCheckChannelLastStatus(thiz); closed < 0) return closed;
        return frame::_avRecvIOCtrl_old(thiz, type, buffer, max, timeoutMs);
    }
    return avRecvIOCtrl_new(thiz, type, buffer, max, timeoutMs);
}
