// The viewer's half of the video stream: pieces filed as they come, completions and requests sent to
// the server, and the receive call that hands out the next frame whole, in order, or gives it up where
// resend is off. The read thread's handlers and the application's receive calls, under the connection
// lock.
#include <algorithm>

#include "allocation.h"
#include "congestion/statistics.h"
#include "frame/frame_protocol.h"
#include "frame/requests.h"
#include "message/login.h"
#include "pelx/core/session.h"
#include "qova_log.h"
#include "scope.h"

namespace pelx::av::frame {

namespace {

constexpr LogSource kLog{MODULE_AV, "AV"};
constexpr uint32_t kMaxAhead = 2000;
/// Servers of this head version and later number on from the frame that a client's clean names.
constexpr uint16_t kNumbersOnFromVersion = 6;
constexpr uint32_t kPassEveryMs = 30;
constexpr uint32_t kPurgeEvery = 30;
/// Without resend, what waits beyond the expected frame before it is given up.
constexpr uint32_t kLostAfterWaiting = 4;
constexpr uint32_t kIncompleteAfterWaiting = 4;
// The peer's head versions from which an old-form answer carries these abilities.
constexpr uint16_t kReliableFromVersion = 5;
constexpr uint16_t kAudioWithVideoFromVersion = 8;
constexpr uint32_t kReliableRelayCore = 0x03000000;
constexpr uint32_t kAudioWithVideoRelayCore = 0x03010414;
constexpr int32_t kAbilitiesProtocol = 16;

uint32_t piecesOf(uint64_t total) {
    return static_cast<uint32_t>((total + kPieceBytes - 1) / kPieceBytes);
}

// What an answer of the oldest form leaves to the peer's versions: on a relay path the peer's core
// version tells, elsewhere its protocol version; and the answer's head version. A failed query can't.

int32_t __canDoReliableResend(int32_t sid, uint16_t ver) {
    st_SInfoEx session{};
    session.size = sizeof(session);
    if (PELX_Session_Check_Ex(sid, &session) != 0) return 0;
    const bool core = session.Mode == CONN_MODE_RLY_MODE
                          ? session.PELXVersion >= kReliableRelayCore
                          : PELX_Get_Remote_ProtocolVersion(sid) > kAbilitiesProtocol;
    return core && ver >= kReliableFromVersion ? 1 : 0;
}

int32_t __canDoAudioWithVideo(int32_t sid, uint16_t ver) {
    st_SInfoEx session{};
    session.size = sizeof(session);
    if (PELX_Session_Check_Ex(sid, &session) != 0) return 0;
    LOG_D("[_canDoAudioWithVideo] sInfo Mode[%d] PELXVersion[0x%x] nAVProto[0x%x]", session.Mode,
          session.PELXVersion, ver);
    if (session.Mode == CONN_MODE_RLY_MODE)
        return session.PELXVersion > kAudioWithVideoRelayCore && ver >= kAudioWithVideoFromVersion ? 1 : 0;
    const int32_t remote = PELX_Get_Remote_ProtocolVersion(sid);
    LOG_D("[_canDoAudioWithVideo] nRemoteProto[0x%x] nAVProto[0x%x]", remote, ver);
    return remote > kAbilitiesProtocol && ver >= kAudioWithVideoFromVersion ? 1 : 0;
}

void takeLoginAnswer(AVConn* conn, const FrameDatagram& d) {
    AVInfo_t& info = conn->avInfo;
    if (info.m_retResult.load() == kLoginAccepted) return;  // a later answer changes nothing
    LoginAnswer answer;
    if (!readLoginAnswer(d.whole, answer)) return;
    info.m_nServType = answer.head.frmNo;
    info.bResend = answer.resend ? 1 : 0;
    const uint16_t ver = answer.head.ver;
    if (answer.hasAbility) {
        info.m_opRemoteAbility = answer.ability;
        info.bSupportReliableResend = ver >= kReliableFromVersion ? 1 : 0;
        info.bSendAudioWithVideo = ver >= kAudioWithVideoFromVersion ? 1 : 0;
    } else {
        GetOpCodeSupportVer1(&info.m_opRemoteAbility);
        info.bSupportReliableResend = static_cast<uint8_t>(__canDoReliableResend(info.m_nSID, ver));
        info.bSendAudioWithVideo = static_cast<uint8_t>(__canDoAudioWithVideo(info.m_nSID, ver));
    }
    LOG_I("======OPCODE_AV_LOGIN_RESP SID[%d], ChID[%d], m_retResult[%d], resend[%d]", info.m_nSID, info.ChID,
          answer.result, info.bResend);
    info.m_retResult = answer.result;  // last: the waiting start reads the rest once it sees it
}

/// The most pieces that a frame may have to be held whole: resent pieces may fill the receive buffer up
/// to twice its size, so a larger frame could never complete and would stall a stream with resend.
uint32_t maxFramePieces(const AVConn* conn) {
    return std::min(kMaxPiecesInFrame, piecesOf(2 * uint64_t{conn->avUserConfig.m_maxClientBufSize}));
}

/// Whether a piece is one of a frame that a sender could have cut, at its place in it.
bool wellCut(const AVPacketHead& head) {
    const uint64_t total = uint64_t{head.frmSize} + head.frmInfoSize;
    const uint32_t pieces = piecesOf(total);
    if (total == 0 || pieces > kMaxPiecesInFrame || head.packNoInFrm >= pieces) return false;
    const uint64_t expected =
        head.packNoInFrm + 1U < pieces ? kPieceBytes : total - uint64_t{kPieceBytes} * (pieces - 1);
    return head.payLoad == expected;
}

/// Whether a piece fits its frame as the head describes it, and the pieces of the frame already held.
bool fitsItsFrame(const AVConn* conn, const AVPacketHead& head) {
    const AVInfo_t& info = conn->avInfo;
    if (!wellCut(head) || piecesOf(uint64_t{head.frmSize} + head.frmInfoSize) > maxFramePieces(conn))
        return false;
    uint32_t heldSize = 0;
    uint16_t heldInfo = 0;
    qova_block_FifoGetInfoByFrmNo(info.m_pBlockFIFO, head.frmNo, &heldSize, &heldInfo);
    const bool held = qova_block_FifoCountByFrmNo(info.m_pBlockFIFO, head.frmNo) > 0;
    return !held || (heldSize == head.frmSize && heldInfo == head.frmInfoSize);
}

/// A piece of a frame that could never be held whole: its head alone tells.
bool neverFits(const AVConn* conn, const AVPacketHead& head) {
    return wellCut(head) && piecesOf(uint64_t{head.frmSize} + head.frmInfoSize) > maxFramePieces(conn);
}

void sendCompleted(AVConn* conn, const AVPacketHead& piece) {
    AVInfo_t& info = conn->avInfo;
    const uint32_t now = qova_platform_GetTickCount();
    _AVInfo_RemoveResendReq(conn, piece.frmNo);
    AVPacketHead head = frameHead(OPCODE_VIDEO_DATA_OK, kAvHeadControl);
    head.nSerialNo = info.nResetVideoSerialNo;
    if (piece.ver >= kEchoesReserveFrom) std::memcpy(head.reserve1, piece.reserve1, sizeof head.reserve1);
    const int32_t written = writeFrameRecord(conn, head, st_VideoCompleted{piece.frmNo, now});
    if (written < 0) LOG_E("PELX_Session_Write OPCODE_VIDEO_DATA_OK err ret[%d]\n", written);
    _AVInfo_FillCompletedAck(conn, info.m_pBlockFIFOCompleted, piece.frmNo, now);
}

/// Notes a frame that can never come whole, for the receive call to report lost when the stream reaches
/// it; true when it was not noted before. Its requests go, as it is asked for no more.
bool giveUp(AVConn* conn, uint32_t frmNo) {
    AVInfo_t& info = conn->avInfo;
    const int32_t ahead = __av_diff(frmNo, info.m_nExpectedFrmNo);
    if (ahead < 0 || static_cast<uint32_t>(ahead) > kMaxAhead || info.givenUpFrames.has(frmNo)) return false;
    if (!info.givenUpFrames.add(frmNo)) return false;
    _AVInfo_RemoveResendReq(conn, frmNo);
    return true;
}

/// A frame larger than the buffer could ever hold is given up at its first piece. With resend the server
/// is told that it may let the frame go, as though it came whole, or it would keep it, and resend it to
/// every request, for ever.
void giveUpTooLarge(AVConn* conn, const AVPacketHead& head) {
    LOG_D("_doClientAVTrans(.), frame[%u] of %u bytes can never fit, AV_ER_EXCEED_MAX_SIZE", head.frmNo,
          head.frmSize);
    if (giveUp(conn, head.frmNo) && conn->avInfo.bResend != 0) sendCompleted(conn, head);
}

/// A piece of a frame beyond those scanned: every earlier frame that misses pieces is asked for.
void scanLosses(AVConn* conn, uint32_t upTo) {
    AVInfo_t& info = conn->avInfo;
    uint16_t lost[kMaxResendPositions];
    for (uint32_t f = info.m_nExpectedFrmNo; __av_diff(upTo, f) > 0; ++f) {
        uint32_t missing = 0;
        const bool absent = qova_block_FifoCountByFrmNo(info.m_pBlockFIFO, f) == 0;
        if (!absent) qova_block_FifoGetLostPos(info.m_pBlockFIFO, f, &missing, lost, sizeof lost);
        if ((!absent && missing == 0) || info.givenUpFrames.has(f)) continue;
        const uint16_t positions = absent ? 0 : static_cast<uint16_t>(missing);
        uint32_t sentAt = 0;
        if (!_AVInfo_FillResendReq(conn, f, positions, lost, sentAt)) {
            LOG_E("_doClientAVTrans(.), malloc error\n");
            break;
        }
        if (static_cast<uint32_t>(qova_platform_GetTickCount() - sentAt) >= info.respondTimeMs.load()) {
            _AVInfo_ResendReqByFrmNo(conn, f);
            count(conn, STATISTICAL_DATA_TYPE_CLIENT_VRESENDREQCNT, 1);
        }
    }
    info.nNowRcvFrmNo = upTo;
}

void takePiece(AVConn* conn, const FrameDatagram& d) {
    AVInfo_t& info = conn->avInfo;
    const AVPacketHead& head = d.head;
    if (head.nSerialNo != info.nResetVideoSerialNo) {
        LOG_V(
            "_doClientAVTrans(.), SID[%d] CH[%d] drop packet nResetVideoSerialNo[%u] protoHead.nSerialNo[%u]",
            info.m_nSID, info.ChID, info.nResetVideoSerialNo, head.nSerialNo);
        return;
    }
    if (neverFits(conn, head) && info.bClientFetchingFirstExpectedNo == 0) {
        giveUpTooLarge(conn, head);
        return;
    }
    if (!fitsItsFrame(conn, head)) return;
    if (info.bClientFetchingFirstExpectedNo == 1) {
        info.bClientFetchingFirstExpectedNo = 0;
        // A server of this age numbers on from the frame that the clean named: when the first piece to
        // come is of a later frame, the earlier ones were lost on the way and are asked for, not skipped.
        const uint32_t named = info.nCleanExpectedFrmNo;
        const bool numbersOnFromNamed = head.ver >= kNumbersOnFromVersion && info.bResend != 0 &&
                                        __av_diff(head.frmNo, named) >= 0 && head.frmNo - named <= kMaxAhead;
        info.m_nExpectedFrmNo = info.nNowRcvFrmNo = numbersOnFromNamed ? named : head.frmNo;
    }
    const bool resent = head.opCode == OPCODE_VIDEO_DATA_RESEND;
    count(conn, resent ? STATISTICAL_DATA_TYPE_CLIENT_VRESENDBYTE : STATISTICAL_DATA_TYPE_CLIENT_VRECVBYTE,
          head.payLoad);
    // A resent piece fills a gap, so it may pass the limit, but only so far: a peer that sends nothing
    // but resends must not make the buffer grow without end. A piece of the expected frame is always
    // taken: nothing leaves the buffer before that frame, so were its last piece refused once later
    // frames filled the buffer, the stream would wait for ever. It adds at most that one frame, whose
    // size the buffer bounds.
    const uint64_t limit = conn->avUserConfig.m_maxClientBufSize;
    if (head.frmNo != info.m_nExpectedFrmNo &&
        qova_block_FifoSize(info.m_pBlockFIFO) >= (resent ? 2 * limit : limit)) {
        LOG_V("_doClientAVTrans(.), AV_ER_EXCEED_MAX_SIZE");
        return;
    }
    const uint32_t ahead = head.frmNo - info.m_nExpectedFrmNo;
    if (__av_diff(head.frmNo, info.m_nExpectedFrmNo) < 0 || ahead > kMaxAhead) return;
    block_t* block = qova_block_Alloc(d.body.data(), head.payLoad, nullptr, 0);
    if (block == nullptr) return;
    block->i_frmNo = head.frmNo;
    block->i_frmSize = head.frmSize;
    block->i_pos = head.packNoInFrm;
    block->frmInfoSize = head.frmInfoSize;
    if (qova_block_FifoPutByPassSameBlock(info.m_pBlockFIFO, block) == 0) {
        count(conn, STATISTICAL_DATA_TYPE_CLIENT_VREPEATEBYTE, head.payLoad);
        qova_block_Release(block);
        return;
    }
    if (info.bResend == 0) return;
    const uint32_t pieces = piecesOf(uint64_t{head.frmSize} + head.frmInfoSize);
    if (qova_block_FifoCountByFrmNo(info.m_pBlockFIFO, head.frmNo) == pieces) sendCompleted(conn, head);
    if (__av_diff(head.frmNo, info.nNowRcvFrmNo) <= 0) {
        _AVInfo_RemoveOnePosOfResendReq(conn, head.frmNo, head.packNoInFrm);
    } else {
        scanLosses(conn, head.frmNo);
    }
}

void takeCompletedAck(AVConn* conn, const FrameDatagram& d) {
    AVInfo_t& info = conn->avInfo;
    st_VideoCompleted done{};
    if (!readRecord(d.body, done) || d.head.nSerialNo != info.nResetVideoSerialNo) return;
    _AVInfo_RemoveCompletedAck(info.m_pBlockFIFOCompleted, done.nFrmNo);
    if (d.head.ver < kEchoesReserveFrom || done.sendTimeMs == 0) return;
    const auto sample = static_cast<int32_t>(qova_platform_GetTickCount() - done.sendTimeMs);
    count(conn, STATISTICAL_DATA_TYPE_CLIENT_RESPONSETIME, static_cast<uint32_t>(sample));
    info.respondTimeMs = nextRespondTime(info.respondTimeMs.load(), sample);
}

/// Whether the buffer holds a piece of a frame after frmNo, and not every piece of frmNo.
bool passedWithoutIt(AVInfo_t& info, uint32_t frmNo) {
    block_fifo_t* buffer = info.m_pBlockFIFO;
    if (qova_block_FifoCount(buffer) == 0 || __av_diff(qova_block_FifoGetMaxFrmNo(buffer), frmNo) <= 0)
        return false;
    uint32_t frmSize = 0;
    uint16_t infoSize = 0;
    qova_block_FifoGetInfoByFrmNo(buffer, frmNo, &frmSize, &infoSize);
    const uint32_t held = qova_block_FifoCountByFrmNo(buffer, frmNo);
    return held == 0 || held < piecesOf(uint64_t{frmSize} + infoSize);
}

void takeVideoLost(AVConn* conn, const FrameDatagram& d) {
    AVInfo_t& info = conn->avInfo;
    st_VideoLost lost{};
    if (!readRecord(d.body, lost) || d.head.nSerialNo != info.nResetVideoSerialNo) return;
    _AVInfo_RemoveResendReq(conn, lost.nFrmNo);
    // A server sends its frames in order and keeps each until it hears that it came whole, so a frame
    // that it no longer holds, while a later one came, will never come: a clean or a reset let it go.
    // With resend the stream would wait for it for ever; it is reported lost instead. A frame not yet sent
    // is not held either, and is still waited for.
    if (info.bResend != 0 && passedWithoutIt(info, lost.nFrmNo)) giveUp(conn, lost.nFrmNo);
}

/// The completions that the server has not answered within a round trip go again.
void _AVInfo_ResendCompleted(AVConn* conn, uint32_t now) {
    const AVInfo_t& info = conn->avInfo;
    repeatCompletions(conn, info.m_pBlockFIFOCompleted, now, info.respondTimeMs.load(), OPCODE_VIDEO_DATA_OK,
                      info.nResetVideoSerialNo, info.m_nExpectedFrmNo);
}

void runPasses(AVConn* conn) {
    AVInfo_t& info = conn->avInfo;
    const uint32_t now = qova_platform_GetTickCount();
    if (info.bResend == 0 || now - info.m_baseMs <= kPassEveryMs) return;
    _AVInfo_ResendReq(conn, now);
    _AVInfo_ResendCompleted(conn, now);
    info.m_baseMs = now;
}

uint32_t dropBelow(AVConn* conn, uint32_t frmNo) {
    const uint32_t bytes = qova_block_FifoRemoveAllFramesLessThanFrmNo(conn->avInfo.m_pBlockFIFO, frmNo);
    if (bytes > 0) count(conn, STATISTICAL_DATA_TYPE_CLIENT_VDROPBYTE, bytes);
    return bytes;
}

enum class Next : uint8_t { notReady, lost, whole, incomplete, tooSmall };

/// What the caller's buffers hold, for the receive call; dropping a frame copies nothing.
struct Room {
    uint64_t data;
    int64_t info;
};

/// What the expected frame allows now, by the rules of each mode; its sizes when it can be taken.
Next judgeExpected(AVConn* conn, const Room* room, uint32_t& frmSize, uint16_t& infoSize) {
    AVInfo_t& info = conn->avInfo;
    block_fifo_t* buffer = info.m_pBlockFIFO;
    const uint32_t expected = info.m_nExpectedFrmNo;
    const bool resend = info.bResend != 0;
    info.givenUpFrames.forgetBefore(expected);
    if (info.givenUpFrames.has(expected)) return Next::lost;
    const uint32_t waiting = qova_block_FifoCount(buffer);
    if (resend && waiting == 0) {
        _avCheckResendRequest(conn);
        LOG_V("AV_ER_DATA_NOREADY(-20012)(0) pelxSID[%d] pelxChannel[%u] Resend[%u] PacketCount[%u]",
              info.m_nSID, info.ChID, info.bResend, waiting);
        return Next::notReady;
    }
    const uint32_t held = qova_block_FifoCountByFrmNo(buffer, expected);
    if (held == 0) {
        if (resend) {
            _avCheckResendRequest(conn);
            LOG_V(
                "AV_ER_DATA_NOREADY(-20012)(1) pelxSID[%d] pelxChannel[%u] Resend[%u] PacketCount[%u] "
                "FrameNo[%u] FramePacketCount[%u]",
                info.m_nSID, info.ChID, info.bResend, waiting, expected, held);
            return Next::notReady;
        }
        if (waiting > kLostAfterWaiting) return Next::lost;
        LOG_V(
            "AV_ER_DATA_NOREADY(-20012)(2) pelxSID[%d] pelxChannel[%u] Resend[%u] PacketCount[%u] "
            "FrameNo[%u] FramePacketCount[%u]",
            info.m_nSID, info.ChID, info.bResend, waiting, expected, held);
        return Next::notReady;
    }
    qova_block_FifoGetInfoByFrmNo(buffer, expected, &frmSize, &infoSize);
    // A frame too large for the caller stays queued, whole or not, for a call with larger buffers.
    if (room != nullptr && (uint64_t{frmSize} + infoSize > room->data || infoSize > room->info))
        return Next::tooSmall;
    const uint32_t needed = piecesOf(uint64_t{frmSize} + infoSize);
    if (held >= needed) return Next::whole;
    if (resend) {
        _avCheckResendRequest(conn);
        LOG_V(
            "AV_ER_DATA_NOREADY(-20012)(3)pelxSID[%d] pelxChannel[%u] Resend[%u] PacketCount[%u] "
            "FrameNo[%u] FramePacketCount[%u] NeedFramePacketCount[%u]",
            info.m_nSID, info.ChID, info.bResend, waiting, expected, held, needed);
        return Next::notReady;
    }
    const uint32_t others = waiting - held - qova_block_FifoCountByFrmNo(buffer, expected + 1);
    if (qova_block_FifoCountByFrmNo(buffer, expected + 2) > 0) return Next::incomplete;
    if (others >= kIncompleteAfterWaiting) {
        dropBelow(conn, expected);
        return Next::incomplete;
    }
    LOG_V(
        "AV_ER_DATA_NOREADY(-20012)(3) pelxSID[%d] pelxChannel[%u] Resend[%u] PacketCount[%u] FrameNo[%u] "
        "FramePacketCount[%u] NeedFramePacketCount[%u]",
        info.m_nSID, info.ChID, info.bResend, waiting, expected, held, needed);
    return Next::notReady;
}

/// The frame's pieces, copied to their places in `out` (which holds the whole image): the data bytes
/// that arrived, not counting the frame information, and whether the information came.
uint32_t assemble(block_t* chain, uint8_t* out, uint32_t dataSize, uint32_t pieces, bool& infoCame,
                  uint32_t& copied) {
    uint32_t bytes = 0;
    // A piece that came twice is copied once; without memory for the map it may be counted twice.
    const Block<uint8_t> seen = makeBlock<uint8_t>((pieces + 7) / 8);
    if (seen == nullptr) LOG_E("avRecvFrameData_new(.), AV_ER_MEM_INSUFF");
    for (const block_t* block = chain; block != nullptr; block = block->p_next) {
        const uint32_t pos = block->i_pos;
        if (pos >= pieces) continue;
        if (seen != nullptr) {
            if ((seen[pos / 8] & (1U << (pos % 8))) != 0) continue;
            seen[pos / 8] = static_cast<uint8_t>(seen[pos / 8] | (1U << (pos % 8)));
        }
        const uint32_t from = pos * kPieceBytes;
        std::memcpy(out + from, block->p_buffer, block->i_buffer);
        if (from < dataSize) bytes += std::min(block->i_buffer, dataSize - from);
        ++copied;
        if (block->frmInfoSize > 0 && pos + 1 == pieces) infoCame = true;
    }
    return seen != nullptr ? bytes : std::min(bytes, dataSize);
}

}  // namespace

int32_t clientTakesReset(AVConn* conn, const FrameDatagram& d) {
    AVInfo_t& info = conn->avInfo;
    st_ResetData reset{};
    if (!readRecord(d.body, reset)) return 0;
    LOG_D("_doClientAVCtrl(), SID[%d] CH[%d] RECV OPCODE_AV_RESET_BUFFER nVideoSerial[%d] nAudioSerial[%d]\n",
          info.m_nSID, info.ChID, reset.nVideoSerialNo, reset.nAudioSerialNo);
    if (reset.nResetType > kResetAll) return -1;
    const bool video = reset.nResetType != kResetAudio && reset.nVideoSerialNo > info.nResetVideoSerialNo;
    const bool audio = reset.nResetType != kResetVideo && reset.nAudioSerialNo > info.nResetAudioSerialNo;
    if (video) {
        if (info.m_nExpectedFrmNo == 0) {
            qova_block_FifoEmpty(info.m_pBlockFIFO);
        } else {
            qova_block_FifoRemoveAllFramesBiggerThanFrmNo(info.m_pBlockFIFO, info.m_nExpectedFrmNo - 1);
        }
        qova_block_FifoEmpty(info.m_pBlockFIFOCompleted);
        info.givenUpFrames.clear();
        info.nResetVideoSerialNo = reset.nVideoSerialNo;
    }
    if (audio) {
        _Audio_Remove_Slot_Data_Bigger_Than(conn, info.usrRcvFrmIdx - 1);
        info.nResetAudioSerialNo = reset.nAudioSerialNo;
    }
    LOG_D(
        "_doClientAVCtrl(), SID[%d] CH[%d] SEND OPCODE_AV_RESET_BUFFER_ACK nResetVideoSerialNo[%d] "
        "nResetAudioSerialNo[%d]\n",
        info.m_nSID, info.ChID, info.nResetVideoSerialNo, info.nResetAudioSerialNo);
    {
        const Lock lock(info.m_resendBufferLock);
        qova_block_FifoEmpty(info.m_pBlockFIFOResend);
    }
    AVPacketHead head = frameHead(OPCODE_AV_RESET_BUFFER_ACK, kAvHeadControl);
    head.payLoad = sizeof(st_ResetAckData);
    const st_ResetAckData answer{reset.nResetType, info.nResetVideoSerialNo, info.nResetAudioSerialNo,
                                 info.m_nExpectedFrmNo, info.usrRcvFrmIdx};
    return writeFrameRecord(conn, head, answer);
}

void forgetRequests(AVConn* conn) {
    AVInfo_t& info = conn->avInfo;
    {
        const Lock lock(info.m_resendBufferLock);
        qova_block_FifoEmpty(info.m_pBlockFIFOResend);
    }
    qova_block_FifoEmpty(info.m_pBlockFIFOCompleted);
    info.givenUpFrames.clear();
}

int32_t _avClientCtrlHandler(AVConn* conn, const FrameDatagram& d) {
    switch (d.head.opCode) {
        case OPCODE_AV_LOGIN_RESP:
        case OPCODE_AV_LOGIN_RESP_SERVER_ABILITY:
            takeLoginAnswer(conn, d);
            return 0;
        case OPCODE_AV_IOCTRL_INNER_ACK:
        case OPCODE_AV_IOCTRL_USER_ACK:
            takeIoCtrlAck(conn, d);
            return 0;
        case OPCODE_AV_RESET_BUFFER:
            return clientTakesReset(conn, d);
        case OPCODE_AV_IOCTRL_USER:
            return takeIoCtrl(conn, d);
        default:
            return 0;
    }
}

int32_t _avClientDataHandler(AVConn* conn, const FrameDatagram& d) {
    switch (d.head.opCode) {
        case OPCODE_VIDEO_DATA:
        case OPCODE_VIDEO_DATA_RESEND:
            takePiece(conn, d);
            return 0;
        case OPCODE_VIDEO_DATA_OK_ACK:
            takeCompletedAck(conn, d);
            return 0;
        case OPCODE_VIDEO_DATA_LOST:
            takeVideoLost(conn, d);
            return 0;
        case OPCODE_AUDIO_DATA:
        case OPCODE_AUDIO_DATA_RESEND:
        case OPCODE_AUDIO_DATA_RELIABLE:
        case OPCODE_AUDIO_DATA_RELIABLE_RESEND:
        case OPCODE_AUDIO_DATA_OK_ACK:
        case OPCODE_AUDIO_DATA_LOST:
            return audioClientData(conn, d);
        default:
            return 0;
    }
}

int32_t _avRecvFrameData_new(AVConn* conn, char* buffer, int32_t bufferSize, int32_t* outSize,
                             int32_t* outFrameSize, char* frameInfo, int32_t frameInfoSize,
                             int32_t* outFrameInfoSize, uint32_t* frmNo) {
    AVInfo_t& info = conn->avInfo;
    if (buffer == nullptr || bufferSize <= 0 || outSize == nullptr || outFrameSize == nullptr ||
        outFrameInfoSize == nullptr || frmNo == nullptr || !isAVConnConnected(conn))
        return AV_ER_INVALID_ARG;
    *outSize = *outFrameSize = *outFrameInfoSize = 0;
    *frmNo = info.m_nExpectedFrmNo;
    ++info.bTryRecvCnt;
    if (info.bClientFetchingFirstExpectedNo != 0) return AV_ER_DATA_NOREADY;
    runPasses(conn);

    // With audio in the video stream an audio frame's information is 8 bytes longer than the caller's.
    const bool audioInVideo = info.bResend != 0 && info.bSendAudioWithVideo != 0;
    const Room room{static_cast<uint64_t>(bufferSize),
                    frameInfo == nullptr ? 0 : int64_t{frameInfoSize} + (audioInVideo ? 8 : 0)};
    uint32_t dataSize = 0;
    uint16_t infoSize = 0;
    const uint32_t expected = info.m_nExpectedFrmNo;
    const Next next = judgeExpected(conn, &room, dataSize, infoSize);
    if (next == Next::notReady) return AV_ER_DATA_NOREADY;
    if (next == Next::lost) {
        LOG_D("####Lost!!! Fifo count[%d] m_nExpectedFrmNo[%d]\n", qova_block_FifoCount(info.m_pBlockFIFO),
              expected);
        dropBelow(conn, expected + 1);  // a frame given up may have left pieces
        ++info.m_nExpectedFrmNo;
        return AV_ER_LOSED_THIS_FRAME;
    }
    const uint64_t total = uint64_t{dataSize} + infoSize;
    if (next == Next::tooSmall) {
        LOG_D(
            "avRecvFrameData2(.) SID[%d] chID[%d] nFrmNo=%d,AV_ER_BUFPARA_MAXSIZE_INSUFF, nFrmSize=%d, "
            "inBufSize=%d",
            info.m_nSID, info.ChID, expected, dataSize, bufferSize);
        *outFrameSize = static_cast<int32_t>(dataSize);  // the room that the frame needs
        return AV_ER_BUFPARA_MAXSIZE_INSUFF;
    }
    if (info.bResend != 0 && expected % kPurgeEvery == 0) dropBelow(conn, expected);

    const uint32_t pieces = piecesOf(total);
    std::memset(buffer, 0, static_cast<size_t>(bufferSize));
    block_t* chain = qova_block_FifoGetByFrmNo(info.m_pBlockFIFO, expected);
    bool infoCame = false;
    uint32_t copied = 0;
    const uint32_t bytes =
        assemble(chain, reinterpret_cast<uint8_t*>(buffer), dataSize, pieces, infoCame, copied);
    while (chain != nullptr) qova_block_Release(std::exchange(chain, chain->p_next));
    info.bTryRecvCnt = 0;
    ++info.m_nExpectedFrmNo;
    *outFrameSize = static_cast<int32_t>(dataSize);
    *outSize = static_cast<int32_t>(bytes);
    const uint8_t* infoBytes = reinterpret_cast<const uint8_t*>(buffer) + dataSize;
    FRAMEINFO_EX_t prefix{};
    if (next == Next::whole && audioInVideo && infoCame && readRecord(Bytes(infoBytes, infoSize), prefix) &&
        prefix.magic == kAudioInVideoMagic && prefix.frameInfoSize <= infoSize - sizeof prefix) {
        fileAudioFromVideo(conn, reinterpret_cast<const uint8_t*>(buffer), dataSize,
                           infoBytes + sizeof prefix, prefix.frameInfoSize);
        *outSize = *outFrameSize = 0;
        return AV_ER_DATA_NOREADY;
    }
    if (infoCame && frameInfo != nullptr) {
        const uint32_t shown = std::min<uint32_t>(infoSize, static_cast<uint32_t>(frameInfoSize));
        std::memcpy(frameInfo, infoBytes, shown);
        *outFrameInfoSize = static_cast<int32_t>(shown);
    }
    if (next == Next::incomplete) {
        LOG_D("[avRecvFrameData2] AV_ER_INCOMPLETE_FRAME nFrmNo[%u] FrmSize[%u] LostPacketCnt[%u]", expected,
              dataSize, pieces - copied);
        return AV_ER_INCOMPLETE_FRAME;
    }
    if (audioInVideo) *frmNo = expected - info.usrRcvFrmIdx;
    return *outSize;
}

int32_t _avClientDropFrames(AVConn* conn) {
    AVInfo_t& info = conn->avInfo;
    if (!isAVConnConnected(conn)) return AV_ER_INVALID_ARG;
    if (const int32_t stopped = _checkAVConnAVClientStoped(conn); stopped != 0) {
        LOG_D("avClientDropFrames(.) SID[%d] ChID[%d] _checkAVConnAVClientStoped(.)=%d", info.m_nSID,
              info.ChID, stopped);
        return stopped;
    }
    ++info.bTryRecvCnt;
    if (info.bClientFetchingFirstExpectedNo != 0) return AV_ER_DATA_NOREADY;
    runPasses(conn);
    uint32_t dataSize = 0;
    uint16_t infoSize = 0;
    const uint32_t expected = info.m_nExpectedFrmNo;
    const Next next = judgeExpected(conn, nullptr, dataSize, infoSize);
    if (next == Next::notReady) return AV_ER_DATA_NOREADY;
    ++info.m_nExpectedFrmNo;
    info.bTryRecvCnt = 0;
    if (next == Next::lost) {
        LOG_D("####Lost!!! Fifo count[%d] m_nExpectedFrmNo[%d]\n", qova_block_FifoCount(info.m_pBlockFIFO),
              expected);
        dropBelow(conn, expected + 1);
        return AV_ER_LOSED_THIS_FRAME;
    }
    if (info.bResend != 0 && expected % kPurgeEvery == 0) dropBelow(conn, expected);
    const uint32_t held = qova_block_FifoCountByFrmNo(info.m_pBlockFIFO, expected);
    block_t* chain = qova_block_FifoGetByFrmNo(info.m_pBlockFIFO, expected);
    for (; chain != nullptr; qova_block_Release(std::exchange(chain, chain->p_next)))
        count(conn, STATISTICAL_DATA_TYPE_CLIENT_VDROPBYTE, chain->i_buffer);
    if (next == Next::incomplete) {
        LOG_D("[avClientDropFrames] AV_ER_INCOMPLETE_FRAME nFrmNo[%u] FrmSize[%u] LostPacketCnt[%u]",
              expected, dataSize, piecesOf(uint64_t{dataSize} + infoSize) - held);
        return AV_ER_INCOMPLETE_FRAME;
    }
    return 0;
}

}  // namespace pelx::av::frame
