// The client's buffer cleaning on the frame protocol: its own frames and audio slots emptied, and, with
// resend, the server told through an inner message from which frame on it sends again. The application's
// threads, under the connection lock, which the inner message's wait lets go.
#include "frame/frame_protocol.h"
#include "pelx/core/session.h"
#include "qova_log.h"
#include "send/clean_buffer.h"

namespace pelx::av::frame {

namespace {

constexpr LogSource kLog{MODULE_AV, "AV"};
/// The peer's core version from which a clean takes a new reset serial.
constexpr uint32_t kRaisesSerialFromCore = 0x02010003;

/// Forgets the stream up to here, so that the first piece to come sets the frame it goes on from.
void startOver(AVConn* conn, uint32_t namedFrmNo) {
    AVInfo_t& info = conn->avInfo;
    forgetRequests(conn);
    qova_block_FifoEmpty(info.m_pBlockFIFO);
    info.nCleanExpectedFrmNo = namedFrmNo;
    info.bClientFetchingFirstExpectedNo = 1;
}

int32_t _avClientCleanVideoBuf(AVConn* conn) {
    AVInfo_t& info = conn->avInfo;
    if (info.bResend == 0) {
        qova_block_FifoEmpty(info.m_pBlockFIFO);
        return 0;
    }
    st_SInfoEx session{};
    session.size = sizeof(session);
    const bool newer =
        PELX_Session_Check_Ex(info.m_nSID, &session) == 0 && session.PELXVersion >= kRaisesSerialFromCore;
    if (newer) ++info.nResetVideoSerialNo;
    LOG_D("avClientCleanVideoBuf SID[%d] nResetVideoSerialNo[%u]\n", info.m_nSID, info.nResetVideoSerialNo);
    const st_ClientReset reset{info.nResetVideoSerialNo, info.m_nExpectedFrmNo};
    // The old stream goes before the wait lets the lock go: the server numbers on as soon as it has the
    // message, and the pieces that come meanwhile are of the new stream, carrying the new serial. Were
    // they emptied after the wait, a frame that came whole meanwhile, and that the server was told of,
    // would be asked for again, and never come.
    startOver(conn, reset.nExpectedFrmNo);
    if (const int32_t sent = _avSendIOCtrl_inner(conn, IOTYPE_INNER_RESET_VIDEO_SEND, bytesOf(reset));
        sent != 0) {
        LOG_E("avClientCleanVideoBuf [%d] nResetVideoSerialNo[%u] avSendIOCtrl_inner nRet[%d]\n", info.ChID,
              info.nResetVideoSerialNo, sent);
        return sent;
    }
    if (newer) {
        info.bTryRecvCnt = 0;
    } else {
        // Without a serial of its own nothing tells the old stream from the new one: what came meanwhile
        // goes. A frame of the new one that went with it is reported lost once the server says so.
        startOver(conn, reset.nExpectedFrmNo);
    }
    return 0;
}

int32_t _avClientCleanLocalVideoBuf(AVConn* conn) {
    AVInfo_t& info = conn->avInfo;
    while (_avClientDropFrames(conn) == 0)
        LOG_D("avClientCleanVideoBuf %u %u", info.m_nExpectedFrmNo, qova_block_FifoCount(info.m_pBlockFIFO));
    return 0;
}

int32_t _avClientCleanAudioBuf(AVConn* conn) {
    __initAVConnAudioSlot(conn);
    return 0;
}

int32_t _avClientCleanBuf(AVConn* conn) {
    const int32_t video = _avClientCleanVideoBuf(conn);
    return video != 0 ? video : _avClientCleanAudioBuf(conn);
}

/// A clean that tells the server waits for its answer with the lock let go: a second one meanwhile would
/// start the stream over under the first one's feet, so it is refused, as on the packet protocol.
int32_t oneCleanAtATime(AVConn* conn, int32_t (*clean)(AVConn*)) {
    AVInfo_t& info = conn->avInfo;
    if (info.bCleanBufferCalling != 0) return AV_ER_CLEAN_BUFFER_RUNNING;
    info.bCleanBufferCalling = 1;
    const int32_t result = clean(conn);
    info.bCleanBufferCalling = 0;
    return result;
}

int32_t _avClientCleanLocalBuf(AVConn* conn) {
    const int32_t video = _avClientCleanLocalVideoBuf(conn);
    return video != 0 ? video : _avClientCleanAudioBuf(conn);
}

}  // namespace

int32_t cleanClientBuffer(AVConn* conn, uint32_t target) {
    const Lock lock(conn->avConnLock);
    if (!isAVConnConnected(conn)) return AV_ER_INVALID_ARG;
    if (isServerRole(conn)) {
        switch (target) {
            case RESET_CLIENT_AUDIO_BUF:
            case RESET_CLIENT_LOCAL_AUDIO:
                LOG_E("_avClientCleanAudioBuf is not client");
                break;
            case RESET_CLIENT_LOCAL_VIDEO:
            case RESET_CLIENT_LOCAL_ALL:
                LOG_E("_avClientCleanLocalVideoBuf is not client");
                break;
            default:
                LOG_E("avClientCleanVideoBuf SID[%d] is not client\n", conn->avInfo.m_nSID);
                break;
        }
        return AV_ER_NOT_SUPPORTED;
    }
    switch (target) {
        case RESET_CLIENT_VIDEO_BUF:
            return oneCleanAtATime(conn, _avClientCleanVideoBuf);
        case RESET_CLIENT_AUDIO_BUF:
        case RESET_CLIENT_LOCAL_AUDIO:
            return _avClientCleanAudioBuf(conn);
        case RESET_CLIENT_ALL_BUF:
            return oneCleanAtATime(conn, _avClientCleanBuf);
        case RESET_CLIENT_LOCAL_VIDEO:
            return _avClientCleanLocalVideoBuf(conn);
        case RESET_CLIENT_LOCAL_ALL:
            return _avClientCleanLocalBuf(conn);
        default:
            return 0;
    }
}

}  // namespace pelx::av::frame
