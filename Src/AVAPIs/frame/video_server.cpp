// The device's half of the video stream: frames cut into 1024-byte pieces and written on the caller's
// thread, kept for resend when resend was agreed, and the client's requests and completions answered.
// The application's threads and the read thread, under the connection lock.
#include <algorithm>

#include "congestion/kuve.h"
#include "congestion/statistics.h"
#include "frame/frame_protocol.h"
#include "message/ability.h"
#include "message/pieces.h"
#include "qova_log.h"
#include "scope.h"
#include "session/login_check.h"

namespace pelx::av::frame {

namespace {

constexpr LogSource kLog{MODULE_AV, "AV"};

/// One piece of a frame whose image is the data followed by the frame information.
struct FrameImage {
    const uint8_t* data;
    uint32_t dataSize;
    const uint8_t* info;
    uint32_t infoSize;

    uint32_t total() const { return dataSize + infoSize; }
    uint32_t pieces() const { return (total() + kPieceBytes - 1) / kPieceBytes; }
    uint32_t pieceSize(uint32_t pos) const { return std::min(kPieceBytes, total() - pos * kPieceBytes); }

    /// Copies piece `pos` into out, which holds kPieceBytes.
    void copyPiece(uint32_t pos, uint8_t* out) const {
        const uint32_t from = pos * kPieceBytes;
        const uint32_t size = pieceSize(pos);
        const uint32_t fromData = from < dataSize ? std::min(size, dataSize - from) : 0;
        if (fromData > 0) std::memcpy(out, data + from, fromData);
        if (size > fromData)
            std::memcpy(out + fromData, info + (from + fromData - dataSize), size - fromData);
    }
};

AVPacketHead pieceHead(uint8_t op, uint32_t frmNo, uint32_t dataSize, uint32_t pos, uint32_t infoSize,
                       uint32_t size, uint32_t serial) {
    AVPacketHead head = frameHead(op, kAvHeadData);
    head.frmNo = frmNo;
    head.frmSize = dataSize;
    head.packNoInFrm = static_cast<uint16_t>(pos);
    head.frmInfoSize = static_cast<uint16_t>(infoSize);
    head.payLoad = static_cast<uint16_t>(size);
    head.nSerialNo = serial;
    return head;
}

/// A send that failed before anything of its frame went out leaves the number for the next frame, when no
/// other send took the next one meanwhile.
void giveBackNumber(AVInfo_t& info, uint32_t frmNo) {
    if (info.m_frmNo == frmNo + 1) info.m_frmNo = frmNo;
}

int32_t sendWithoutResend(AVConn* conn, const FrameImage& image, uint32_t frmNo, uint32_t serial) {
    uint8_t piece[kPieceBytes];
    for (uint32_t pos = 0; pos < image.pieces(); ++pos) {
        image.copyPiece(pos, piece);
        const uint32_t size = image.pieceSize(pos);
        const int32_t written = writeFrame(
            conn, pieceHead(OPCODE_VIDEO_DATA, frmNo, image.dataSize, pos, image.infoSize, size, serial),
            Bytes(piece, size));
        if (written < 0) {
            // Once a piece went out the number stays taken: a next frame of the same size under it would
            // be put together with this one's pieces and handed out whole.
            if (pos == 0) giveBackNumber(conn->avInfo, frmNo);
            return writeFailureCode(written);
        }
        count(conn, STATISTICAL_DATA_TYPE_SERVER_VSENDBYTE, size + kHeadBytes);
    }
    return 0;
}

/// Keeps every piece of the frame for resend; false, with none kept, when memory ran out.
bool _avPutDataToResendFifo(AVInfo_t& info, const FrameImage& image, uint32_t frmNo) {
    const Lock lock(info.m_resendBufferLock);
    uint8_t piece[kPieceBytes];
    const uint32_t now = qova_platform_GetTickCount();
    for (uint32_t pos = 0; pos < image.pieces(); ++pos) {
        image.copyPiece(pos, piece);
        block_t* block = qova_block_Alloc(piece, image.pieceSize(pos), nullptr, 0);
        if (block != nullptr) {
            block->i_frmNo = frmNo;
            block->i_frmSize = image.dataSize;
            block->i_pos = static_cast<uint16_t>(pos);
            block->frmInfoSize = static_cast<uint16_t>(image.infoSize);
            block->i_sendTime = now;
        }
        if (block == nullptr || qova_block_FifoPut(info.m_pBlockFIFOResend, block) == 0) {
            qova_block_Release(block);
            LOG_E("avPutDataToResendFifo(.), malloc error\n");
            qova_block_FifoRemoveFrameByFrmNo(info.m_pBlockFIFOResend, frmNo);
            return false;
        }
    }
    return true;
}

/// Writes one kept piece again as a resend, stamping it with this transmission: 0, -1 when the write
/// failed, AV_ER_CHANNEL_NOT_WRITABLE when the session took nothing of it.
int32_t _avSendVideoDataResend(AVConn* conn, block_t* block) {
    if (block == nullptr) return -1;
    const uint32_t now = qova_platform_GetTickCount();
    AVPacketHead head = pieceHead(OPCODE_VIDEO_DATA_RESEND, block->i_frmNo, block->i_frmSize, block->i_pos,
                                  block->frmInfoSize, block->i_buffer, conn->avInfo.nResetVideoSerialNo);
    setReserve(head, tick16(now));
    block->i_sendTime = now;
    const int32_t written = writeFrame(conn, head, Bytes(block->p_buffer, block->i_buffer));
    if (written > 0) {
        count(conn, STATISTICAL_DATA_TYPE_SERVER_VRESENDBYTE, block->i_buffer + kHeadBytes);
        return 0;
    }
    return written == 0 ? AV_ER_CHANNEL_NOT_WRITABLE : -1;
}

int32_t sendWithResend(AVConn* conn, const FrameImage& image, uint32_t frmNo, uint32_t serial) {
    AVInfo_t& info = conn->avInfo;
    const AVUserConfig_t& config = conn->avUserConfig;
    if (!_avPutDataToResendFifo(info, image, frmNo)) {
        giveBackNumber(info, frmNo);
        return AV_ER_MEM_INSUFF;
    }
    for (uint32_t pos = 0; pos < image.pieces(); ++pos) {
        {
            const Lock lock(info.m_resendBufferLock);
            block_t* block =
                qova_block_FifoSeekByFrmNoPos(info.m_pBlockFIFOResend, frmNo, static_cast<uint16_t>(pos));
            // Only a pause lets a piece go: a reset or the client's clean emptied the buffer meanwhile and
            // numbered the stream anew, so the number is no longer this send's to give back.
            if (block == nullptr) return AV_ER_EXCEED_MAX_SIZE;
            AVPacketHead head = pieceHead(OPCODE_VIDEO_DATA, frmNo, image.dataSize, pos, image.infoSize,
                                          block->i_buffer, serial);
            const uint32_t now = qova_platform_GetTickCount();
            setReserve(head, tick16(now));
            block->i_sendTime = now;
            // A piece that does not go out is asked for again; but no piece goes out once the session did.
            const int32_t written = writeFrame(conn, head, Bytes(block->p_buffer, block->i_buffer));
            if (markSessionWrite(conn, written)) return sessionWriteCode(written);
            count(conn, STATISTICAL_DATA_TYPE_SERVER_VSENDBYTE, block->i_buffer + kHeadBytes);
        }
        const bool pauseHere = config.m_nDelay != 0 && (config.nPacketDelayInterval == 0 ||
                                                        (pos + 1) % config.nPacketDelayInterval == 0);
        if (pauseHere && !pauseUnlocked(conn, config.m_nDelay)) {
            const int32_t fate = sessionFate(conn);
            return fate != 0 ? fate : AV_ER_SERVER_FORCE_STOPPED;
        }
    }
    return 0;
}

void _avSendVideoDataLost(AVConn* conn, uint32_t frmNo) {
    AVPacketHead head = frameHead(OPCODE_VIDEO_DATA_LOST, kAvHeadData);
    head.nSerialNo = conn->avInfo.nResetVideoSerialNo;
    writeFrameRecord(conn, head, st_VideoLost{frmNo});
}

/// Resends what a request names that was not sent within the last round trip.
void __doServHandleVideoRequest(AVConn* conn, const FrameDatagram& d) {
    AVInfo_t& info = conn->avInfo;
    if (info.eVideoResetStatus != RESET_OK) return;
    if (d.body.size() < kRequestHeadBytes) return;
    st_VideoReqResend request{};
    std::memcpy(&request, d.body.data(), std::min(d.body.size(), sizeof request));
    if (request.nRequestResendCnt > kMaxResendPositions ||
        d.body.size() < kRequestHeadBytes + 2 * size_t{request.nRequestResendCnt})
        return;
    LOG_D("OPCODE_VIDEO_DATA_REQUEST FrmNo[%d] cnt[%d]", request.nFrmNo, request.nRequestResendCnt);

    const Lock lock(info.m_resendBufferLock);
    const uint32_t now = qova_platform_GetTickCount();
    const auto due = [&](const block_t& block) {
        return static_cast<int32_t>(now - block.i_sendTime) > static_cast<int32_t>(info.respondTimeMs.load());
    };
    // The frame's pieces are walked where they are held, in order of position.
    block_t* chain = qova_block_FifoGetByFrmNo(info.m_pBlockFIFOResend, request.nFrmNo);
    if (chain == nullptr) {
        LOG_D("_doServHandleVideoRequest avSendVideoDataLost frm[%d]", request.nFrmNo);
        _avSendVideoDataLost(conn, request.nFrmNo);
        return;
    }
    const ScopeExit putBack([&] {
        if (qova_block_FifoPutFrmNo(info.m_pBlockFIFOResend, chain) == 0) {
            while (chain != nullptr) qova_block_Release(std::exchange(chain, chain->p_next));
        }
    });
    const auto resend = [&](block_t& block) { return _avSendVideoDataResend(conn, &block) == 0; };
    if (request.nRequestResendCnt == 0) {
        for (block_t* block = chain; block != nullptr; block = block->p_next) {
            if (due(*block) && !resend(*block)) return;
        }
        return;
    }
    uint16_t asked = 0;
    for (block_t* block = chain; block != nullptr && asked < request.nRequestResendCnt;) {
        const uint16_t pos = request.nPos[asked];
        if (block->i_pos < pos) {
            block = block->p_next;
        } else if (block->i_pos == pos) {
            if (due(*block) && !resend(*block)) return;
            ++asked;
        } else {
            LOG_D("Can't find block FrmNO[%d] POS[%d] nRequestResendCnt[%d]!!!!!!", request.nFrmNo, pos,
                  request.nRequestResendCnt);
            _avSendVideoDataLost(conn, request.nFrmNo);
            return;
        }
    }
}

/// The client holds the frame whole: it leaves the resend buffer, and the round trip is measured.
int32_t takeVideoCompleted(AVConn* conn, const FrameDatagram& d) {
    AVInfo_t& info = conn->avInfo;
    st_VideoCompleted done{};
    if (!readRecord(d.body, done)) return 0;
    if (info.eVideoResetStatus != RESET_OK || d.head.nSerialNo != info.nResetVideoSerialNo) return 0;
    const uint16_t stamp = reserveOf(d.head);
    if (d.head.ver >= kEchoesReserveFrom && stamp != 0) {
        int32_t sample = static_cast<int32_t>(tick16(qova_platform_GetTickCount())) - stamp;
        if (sample < 0) sample += 0x10000;
        count(conn, STATISTICAL_DATA_TYPE_SERVER_RESPONSETIME, static_cast<uint32_t>(sample));
        info.respondTimeMs = nextRespondTime(info.respondTimeMs.load(), sample);
    }
    AVPacketHead head = frameHead(OPCODE_VIDEO_DATA_OK_ACK, kAvHeadData);
    head.nSerialNo = info.nResetVideoSerialNo;
    const int32_t written = writeFrameRecord(conn, head, done);
    LOG_D("OPCODE_VIDEO_DATA_OK FrmNo[%d]", done.nFrmNo);
    const Lock lock(info.m_resendBufferLock);
    if (qova_block_FifoRemoveFrameByFrmNo(info.m_pBlockFIFOResend, done.nFrmNo) == 0)
        count(conn, STATISTICAL_DATA_TYPE_SERVER_VCOMPLETEFPS, 1);
    return written;
}

}  // namespace

int32_t _avSendFrameData(AVConn* conn, const char* data, int32_t size, const void* frameInfo,
                         int32_t frameInfoSize) {
    AVInfo_t& info = conn->avInfo;
    const AVUserConfig_t& config = conn->avUserConfig;
    const auto dataSize = static_cast<uint32_t>(size);
    const uint32_t infoSize =
        frameInfo != nullptr && frameInfoSize > 0 ? static_cast<uint32_t>(frameInfoSize) : 0;
    if (info.bResend != 0 && (qova_block_FifoSize(info.m_pBlockFIFOResend) >= config.m_nResendQueueSize ||
                              dataSize >= config.m_nResendQueueSize))
        return AV_ER_EXCEED_MAX_SIZE;
    const FrameImage image{reinterpret_cast<const uint8_t*>(data), dataSize,
                           static_cast<const uint8_t*>(frameInfo), infoSize};
    if (!framePiecesFit(dataSize, infoSize)) return AV_ER_EXCEED_MAX_SIZE;
    if (const int32_t held = heldByUnansweredReset(conn, true); held != 0) return held;
    const uint32_t frmNo = info.m_frmNo++;
    const uint32_t serial = info.nResetVideoSerialNo;
    if (info.bResend == 0) return sendWithoutResend(conn, image, frmNo, serial);
    const int32_t result = sendWithResend(conn, image, frmNo, serial);
    if (result != 0) return result;
    return kuveSendAnswer(conn->avKUVEConfig,
                          _avCalu(conn, STATISTICAL_DATA_TYPE_SERVER_VDATABYTE, dataSize));
}

int32_t _avServerCtrlHandler(AVConn* conn, const FrameDatagram& d) {
    AVInfo_t& info = conn->avInfo;
    LOG_D("[_doServAVCtrl], type[%d] SID[%d] CH[%d]", d.head.opCode, info.m_nSID, info.ChID);
    switch (d.head.opCode) {
        case OPCODE_AV_LOGIN:
            return processLogin(conn, d.whole.data(), static_cast<int32_t>(d.whole.size()), d.head.opCode,
                                LoginPath::frame);
        case OPCODE_AUDIO_DATA_RESEND:
        case OPCODE_AUDIO_DATA_RELIABLE_RESEND:
            __doServHandleAudioResend(conn, d);
            return 0;
        case OPCODE_AUDIO_DATA_OK:
            return takeAudioCompleted(conn, d);
        case OPCODE_VIDEO_DATA_REQUEST:
            __doServHandleVideoRequest(conn, d);
            count(conn, STATISTICAL_DATA_TYPE_SERVER_VRESENDREQCNT, 1);
            return 0;
        case OPCODE_VIDEO_DATA_OK:
            return takeVideoCompleted(conn, d);
        case OPCODE_AV_IOCTRL_INNER:
            return takeInnerIo(conn, d);
        case OPCODE_AV_RESET_BUFFER_ACK:
            return takeResetAnswer(conn, d);
        case OPCODE_AV_IOCTRL_USER:
            return takeIoCtrl(conn, d);
        case OPCODE_AV_IOCTRL_USER_ACK:
            takeIoCtrlAck(conn, d);
            return 0;
        default:
            return 0;
    }
}

}  // namespace pelx::av::frame
