// The viewer's side of audio on the frame protocol: frames filed in slots as they come, or taken from the
// video stream that carries them, lost ones asked for again, and the receive call that hands out the next.
// The application's threads and the read thread, under the connection lock.
#include <algorithm>

#include "congestion/statistics.h"
#include "frame/audio_slots.h"
#include "frame/frame_protocol.h"
#include "frame/requests.h"
#include "qova_log.h"

namespace pelx::av::frame {

namespace {

constexpr LogSource kLog{MODULE_AV, "AV"};
constexpr uint32_t kSearchEvery = 5;
constexpr uint32_t kGrowBy = 4;
constexpr uint32_t kPullEveryMs = 10;
constexpr uint32_t kFallbackIntervalMs = 30;
constexpr uint32_t kCompletionPassMs = 10;
constexpr uint32_t kFallbackCompletionMs = 100;
/// How often the count of ready audio frames pulls the video stream when the application does not.
constexpr uint32_t kCheckPullEveryMs = 20;
/// The video frames too large for audio that one pull lets go of, to take the audio behind them.
constexpr uint32_t kMaxDropsInPull = 8;

int32_t _Audio_Request_Resend(AVConn* conn, const uint32_t* frames, uint32_t n, uint8_t op) {
    if (n == 0) return 0;
    AVPacketHead head = frameHead(op, kAvHeadControl);
    head.payLoad = static_cast<uint16_t>(n * sizeof(uint32_t));
    head.nSerialNo = conn->avInfo.nResetAudioSerialNo;
    count(conn, STATISTICAL_DATA_TYPE_CLIENT_ARESENDREQCNT, n);
    return writeFrame(conn, head, Bytes(reinterpret_cast<const uint8_t*>(frames), n * sizeof(uint32_t)));
}

/// The frames from `from` up to `to` - 1 that no ready slot holds, when that stretch is within 256.
uint32_t _Audio_Search_Lost_Data(AVConn* conn, uint32_t from, uint32_t to, uint32_t* list) {
    if (to - from >= kMaxAudioRequest) return 0;
    uint32_t n = 0;
    for (uint32_t f = from; f != to && n < kMaxAudioRequest; ++f) {
        if (readySlotOf(conn, f) < 0) list[n++] = f;
    }
    return n;
}

/// Asks for the frames missing between the one the application waits for and the newest. The stretch is
/// walked in wrap order, so a count that wrapped past 0xFFFFFFFF is searched across the wrap.
void searchAndAsk(AVConn* conn, uint8_t op) {
    AVInfo_t& info = conn->avInfo;
    if (info.rcvNewestFrmIdx < info.usrRcvFrmIdx && __av_diff(info.rcvNewestFrmIdx, info.usrRcvFrmIdx) > 0)
        LOG_E("Rcv frame index overflow!!! ");
    uint32_t list[kMaxAudioRequest];
    _Audio_Request_Resend(conn, list,
                          _Audio_Search_Lost_Data(conn, info.usrRcvFrmIdx, info.rcvNewestFrmIdx, list), op);
}

void takeAudioFrame(AVConn* conn, const FrameDatagram& d) {
    AVInfo_t& info = conn->avInfo;
    const AVPacketHead& head = d.head;
    const bool reliable =
        head.opCode == OPCODE_AUDIO_DATA_RELIABLE || head.opCode == OPCODE_AUDIO_DATA_RELIABLE_RESEND;
    const bool resent =
        head.opCode == OPCODE_AUDIO_DATA_RESEND || head.opCode == OPCODE_AUDIO_DATA_RELIABLE_RESEND;
    if (reliable && info.bSupportReliableResend == 0) return;
    // What the head says must be what arrived: the information and the data, no more than one datagram.
    const uint32_t frmSize = head.frmSize;
    if (head.nSerialNo != info.nResetAudioSerialNo || frmSize > kMaxBody ||
        uint32_t{head.frmInfoSize} + head.payLoad != frmSize || frmSize > d.body.size()) {
        LOG_V("protoHead.payload size error (%d)", frmSize);
        return;
    }
    if (reliable) info.bSendAudioReliable = 1;
    if (!reliable)
        count(conn,
              resent ? STATISTICAL_DATA_TYPE_CLIENT_ARESENDBYTE : STATISTICAL_DATA_TYPE_CLIENT_ARECVBYTE,
              head.payLoad);
    if (resent && info.rcvNewestFrmIdx != 0 && __av_diff(head.frmNo, info.usrRcvFrmIdx) < 0) return;
    if (readySlotOf(conn, head.frmNo) >= 0) return;
    int32_t index = -1;
    if (!reliable) {
        index = _Audio_Get_Empty_READY_Slot(conn);
        if (index < 0) {
            LOG_E("Rcv __Audio_Get_Empty_READY_Slot error!!! ");
            return;
        }
    } else {
        index = _Audio_Get_Empty_Slot(conn);
        if (index < 0 && head.frmNo != info.usrRcvFrmIdx) return;
        if (index < 0) {
            _avSetAudioSlotSize(conn, info.m_nAudioSlotSize + kGrowBy);
            index = _Audio_Get_Empty_Slot(conn);
        }
        if (index < 0) {
            // The frame the application waits for takes the place of the newest.
            const int32_t newest = readySlotOf(conn, info.rcvNewestFrmIdx);
            index = newest >= 0 ? newest : 0;
            freeSlot(slots(conn)[index]);
            slots(conn)[index].flag = kSlotReserved;
        }
    }
    const uint8_t* body = d.body.data();
    if (_Audio_Fill_Slot_Data(conn, index, body + head.frmInfoSize, head.payLoad, body, head.frmInfoSize,
                              head.frmNo) != 0)
        return;
    if (!resent) {
        if (__av_diff(head.frmNo, info.rcvNewestFrmIdx) > 0) info.rcvNewestFrmIdx = head.frmNo;
        if (++info.rcvFrmCount % kSearchEvery == 0)
            searchAndAsk(conn, reliable ? OPCODE_AUDIO_DATA_RELIABLE_RESEND : OPCODE_AUDIO_DATA_RESEND);
    }
    if (!reliable) return;
    const uint32_t now = qova_platform_GetTickCount();
    AVPacketHead answer = frameHead(OPCODE_AUDIO_DATA_OK, kAvHeadControl);
    answer.nSerialNo = info.nResetAudioSerialNo;
    const int32_t written = writeFrameRecord(conn, answer, st_AudioCompleted{head.frmNo, now});
    if (written < 0) LOG_E("PELX_Session_Write OPCODE_AUDIO_DATA_OK err ret[%d]\n", written);
    _AVInfo_FillCompletedAck(conn, info.m_pBlockFIFOAudioCompleted, head.frmNo, now);
}

/// Copies a taken slot out and empties it: the data bytes, or a code with the slot ready again.
int32_t copyOut(AVConn* conn, int32_t index, char* buffer, int32_t bufferSize, char* frameInfo,
                int32_t frameInfoSize) {
    AudioSlot& slot = slots(conn)[index];
    if (bufferSize < slot.payLoad) {
        LOG_D("dataMaxSize insuff (dataMaxSize = %d)", bufferSize);
        slot.flag = kSlotReady;  // a call with a larger buffer gets the frame
        return AV_ER_BUFPARA_MAXSIZE_INSUFF;
    }
    const uint32_t shown =
        std::min<uint32_t>(slot.frmInfoSize, static_cast<uint32_t>(std::max(frameInfoSize, 0)));
    if (shown > 0) std::memcpy(frameInfo, slot.pData, shown);
    if (slot.payLoad > 0) std::memcpy(buffer, slot.pData + slot.frmInfoSize, slot.payLoad);
    slot.flag = kSlotEmpty;
    return slot.payLoad;
}

/// Whether the frame that the video stream waits with is larger than any audio frame that it carries: the
/// information and data of one datagram, and the prefix.
bool tooLargeForAudio(AVInfo_t& info) {
    uint32_t dataSize = 0;
    uint16_t infoSize = 0;
    qova_block_FifoGetInfoByFrmNo(info.m_pBlockFIFO, info.m_nExpectedFrmNo, &dataSize, &infoSize);
    return uint64_t{dataSize} + infoSize > kMaxBody + sizeof(FRAMEINFO_EX_t);
}

/// With audio in the video stream, audio frames reach their slots through the video receive call, which
/// this makes when the application never does, at most every `everyMs`. `caller` names the call in the
/// log.
int32_t pullVideoStream(AVConn* conn, uint32_t everyMs, const char* caller) {
    AVInfo_t& info = conn->avInfo;
    const uint32_t now = qova_platform_GetTickCount();
    if (info.nCallRecvVideoTime != 0) return 0;
    if (info.m_audioNotReadyMs == 0) info.m_audioNotReadyMs = now;
    if (now - info.m_audioNotReadyMs <= everyMs) return 0;
    // Areas of their own that hold any audio frame, its data and its information: in the caller's
    // buffers a smaller video frame would wait for larger ones, and every audio frame behind it with it.
    constexpr auto kArea = static_cast<int32_t>(kMaxBody + sizeof(FRAMEINFO_EX_t));
    auto* area = static_cast<char*>(allocate(2 * size_t{kArea}));
    if (area == nullptr) {
        LOG_E("%s, AV_ER_MEM_INSUFF", caller);
        return AV_ER_MEM_INSUFF;
    }
    int32_t size = 0, frameSize = 0, shown = 0;
    uint32_t frmNo = 0;
    // A video frame larger than the area would still wait there; one too large to be audio is no frame
    // that this call wants, so it goes.
    for (uint32_t dropped = 0; dropped < kMaxDropsInPull; ++dropped) {
        if (_avRecvFrameData_new(conn, area, kArea, &size, &frameSize, area + kArea,
                                 static_cast<int32_t>(kMaxBody), &shown,
                                 &frmNo) != AV_ER_BUFPARA_MAXSIZE_INSUFF ||
            !tooLargeForAudio(info) || _avClientDropFrames(conn) == AV_ER_DATA_NOREADY)
            break;
    }
    qova_platform_free(area);
    info.m_audioNotReadyMs = now;
    return 0;
}

/// The first audio call forgets what the stream carried before the application listened to audio.
void firstAudioCall(AVConn* conn) {
    AVInfo_t& info = conn->avInfo;
    if (info.nCallRecvAudioTime != 0) return;
    info.nCallRecvAudioTime = qova_platform_GetTickCount();
    __initAVConnAudioSlot(conn);
    info.rcvNewestFrmIdx = 0;
}

int32_t receiveFromVideoStream(AVConn* conn, char* buffer, int32_t bufferSize, char* frameInfo,
                               int32_t frameInfoSize, uint32_t* frmNo) {
    AVInfo_t& info = conn->avInfo;
    if (const int32_t pulled = pullVideoStream(conn, kPullEveryMs, "avRecvAudioData(.)"); pulled != 0)
        return pulled;
    firstAudioCall(conn);
    int32_t index = readySlotOf(conn, info.rcvNewestFrmIdx);
    if (index < 0) {
        // The lowest number, as the stream numbered them from the start.
        for (uint32_t i = 0; i < inUse(conn); ++i) {
            const AudioSlot& slot = slots(conn)[i];
            if (slot.flag == kSlotReady && (index < 0 || slot.frmNo < slots(conn)[index].frmNo))
                index = static_cast<int32_t>(i);
        }
        if (index < 0) {
            LOG_V("avRecvAudioData(.), __Audio_Scan_Smallest_Slot_Data no data");
            return AV_ER_DATA_NOREADY;
        }
        info.rcvNewestFrmIdx = slots(conn)[index].frmNo;
    }
    const uint32_t number = slots(conn)[index].frmNo;
    const int32_t result = copyOut(conn, index, buffer, bufferSize, frameInfo, frameInfoSize);
    // A buffer too small leaves the frame where it is, for a call with a larger one.
    if (result >= 0) {
        ++info.rcvNewestFrmIdx;
        *frmNo = number;
    }
    LOG_V("avRecvAudioData retrive OK nRet[%d] recvFrmNo[%d]", result, number);
    return result;
}

/// A later frame is ready while the one the application waits for is not.
bool _Audio_Is_Need_Resend(AVConn* conn) {
    const int32_t oldest = oldestReady(conn);
    return oldest >= 0 && __av_diff(slots(conn)[oldest].frmNo, conn->avInfo.usrRcvFrmIdx) > 0;
}

/// Whether the frame the application waits for has been missing for more than a send interval since it
/// was first found missing or last asked for; true starts the next interval.
bool missingForAnInterval(AVConn* conn, uint32_t now) {
    AVInfo_t& info = conn->avInfo;
    if (info.m_audioNotReadyMs == 0) {
        info.m_audioNotReadyMs = now;
        return false;
    }
    const uint32_t interval = sendIntervalMs(conn);
    if (now - info.m_audioNotReadyMs <= (interval > 0 ? interval : kFallbackIntervalMs)) return false;
    info.m_audioNotReadyMs = 0;
    return true;
}

int32_t _Audio_Get_Ready_Slot_Number(AVConn* conn) {
    int32_t ready = 0;
    for (uint32_t i = 0; i < inUse(conn); ++i) ready += slots(conn)[i].flag == kSlotReady ? 1 : 0;
    return ready;
}

/// The receiver's acknowledgements of reliable audio that the sender has not answered within a send
/// interval go again.
void _AVInfo_ResendAudioCompleted(AVConn* conn, uint32_t now) {
    const uint32_t interval = sendIntervalMs(conn);
    const uint32_t hold = (interval > 0 ? interval : kFallbackCompletionMs) + 1;  // more than the interval
    repeatCompletions(conn, conn->avInfo.m_pBlockFIFOAudioCompleted, now, hold, OPCODE_AUDIO_DATA_OK,
                      conn->avInfo.nResetAudioSerialNo, kNoCompletionsWithin);
}

/// The oldest ready frame leads the wanted one by more than the application allows: it is given up.
bool _Audio_Is_Already_Lost(AVConn* conn) {
    AVInfo_t& info = conn->avInfo;
    const int32_t oldest = oldestReady(conn);
    if (oldest < 0) return false;
    const uint32_t s = slots(conn)[oldest].frmNo;
    const int32_t lag = __av_diff(s, info.usrRcvFrmIdx);
    const int32_t allowed = conn->avUserConfig.m_audioLostCondition;
    const bool lost = lag > allowed ||
                      (info.rcvNewestFrmIdx != 0 && s != 0 && __av_diff(info.rcvNewestFrmIdx, s) > allowed);
    if (!lost) return false;
    info.usrRcvFrmIdx = s - 1;
    count(conn, STATISTICAL_DATA_TYPE_CLIENT_ADROPCNT, static_cast<uint32_t>(lag));
    return true;
}

}  // namespace

int32_t audioClientData(AVConn* conn, const FrameDatagram& d) {
    AVInfo_t& info = conn->avInfo;
    switch (d.head.opCode) {
        case OPCODE_AUDIO_DATA_OK_ACK: {
            st_AudioCompleted done{};
            if (readRecord(d.body, done) && d.head.nSerialNo == info.nResetAudioSerialNo)
                _AVInfo_RemoveCompletedAck(info.m_pBlockFIFOAudioCompleted, done.nFrmNo);
            return 0;
        }
        case OPCODE_AUDIO_DATA_LOST: {
            st_AudioLost lost{};
            if (readRecord(d.body, lost) && d.head.nSerialNo == info.nResetAudioSerialNo &&
                lost.nFrmNo == info.usrRcvFrmIdx)
                ++info.usrRcvFrmIdx;
            return 0;
        }
        default:
            takeAudioFrame(conn, d);
            return 0;
    }
}

int32_t _avRecvAudioData_old(AVConn* conn, char* buffer, int32_t bufferSize, char* frameInfo,
                             int32_t frameInfoSize, uint32_t* frmNo) {
    AVInfo_t& info = conn->avInfo;
    if (!isAVConnConnected(conn) || buffer == nullptr || bufferSize <= 0 || frmNo == nullptr ||
        frameInfo == nullptr || frameInfoSize <= 0)
        return AV_ER_INVALID_ARG;
    if (const int32_t stopped = _checkAVConnAVClientStoped(conn); stopped != 0) {
        LOG_D("avRecvAudioData(.)%d: _checkAVConnAVClientStoped(.)=%d", info.m_nSID, stopped);
        return stopped;
    }
    // The count alone: a pull of the stream here, into the count's small area, would stall on a video
    // frame larger than it, ahead of the pull below into the caller's buffer.
    LOG_V("avRecvAudioData call number[%d]", _Audio_Get_Ready_Slot_Number(conn));
    if (info.bResend != 0 && info.bSendAudioWithVideo != 0)
        return receiveFromVideoStream(conn, buffer, bufferSize, frameInfo, frameInfoSize, frmNo);

    const uint32_t now = qova_platform_GetTickCount();
    const bool reliable = info.bResend != 0 && info.bSendAudioReliable != 0;
    if (reliable) {
        if (info.m_audioBaseMs == 0) info.m_audioBaseMs = now;
        if (now - info.m_audioBaseMs > kCompletionPassMs) {
            _AVInfo_ResendAudioCompleted(conn, now);
            info.m_audioBaseMs = now;
        }
    }
    const int32_t index = readySlotOf(conn, info.usrRcvFrmIdx);
    LOG_V("avRecvAudioData scan OK slotIdx[%d]", index);
    if (index >= 0) {
        info.m_audioNotReadyMs = 0;
        const uint32_t number = info.usrRcvFrmIdx;
        const int32_t result = copyOut(conn, index, buffer, bufferSize, frameInfo, frameInfoSize);
        if (result >= 0) {
            *frmNo = number;
            ++info.usrRcvFrmIdx;
        }
        LOG_V("avRecvAudioData retrive OK nRet[%d]", result);
        return result;
    }
    if (info.bSendAudioReliable != 0) {
        if (missingForAnInterval(conn, now)) {
            const uint32_t wanted = info.usrRcvFrmIdx;
            _Audio_Request_Resend(conn, &wanted, 1, OPCODE_AUDIO_DATA_RELIABLE_RESEND);
        }
        return _Audio_Is_Need_Resend(conn) ? 0 : AV_ER_DATA_NOREADY;
    }
    if (_Audio_Is_Already_Lost(conn)) {
        *frmNo = info.usrRcvFrmIdx++;
        LOG_D("avRecvAudioData SID[%d]: AV_ER_LOSED_THIS_FRAME NO[%u] RcvCnt[%u] SlotCnt[%d]", info.m_nSID,
              *frmNo, info.rcvFrmCount, _Audio_Get_Ready_Slot_Number(conn));
        return AV_ER_LOSED_THIS_FRAME;
    }
    // Arrivals ask for gaps only on every fifth frame, and only later frames can make one count as lost:
    // a gap near the end of what was sent, or whose request or resend was lost, would wait for ever. So
    // while frames after it wait, the gaps are asked for again every send interval.
    if (_Audio_Is_Need_Resend(conn) && missingForAnInterval(conn, now))
        searchAndAsk(conn, OPCODE_AUDIO_DATA_RESEND);
    return AV_ER_DATA_NOREADY;
}

void fileAudioFromVideo(AVConn* conn, const uint8_t* data, uint32_t dataSize, const uint8_t* info,
                        uint32_t infoSize) {
    AVInfo_t& state = conn->avInfo;
    int32_t index = _Audio_Get_Empty_Slot(conn);
    if (index < 0) {
        _avSetAudioSlotSize(conn, state.m_nAudioSlotSize + kGrowBy);
        index = _Audio_Get_Empty_Slot(conn);
    }
    if (index < 0) {
        ++state.usrRcvFrmIdx;
        LOG_E("avRecvFrameData_new(.), Handle No Empty Slot, read audio frame too slow");
        return;
    }
    if (dataSize > 0xFFFF || infoSize > 0xFFFF) {
        slots(conn)[index].flag = kSlotEmpty;
        return;
    }
    _Audio_Fill_Slot_Data(conn, index, data, dataSize, info, infoSize, state.usrRcvFrmIdx);
    LOG_V("avRecvFrameData_new(.), __Audio_Fill_Slot_Data usrRcvFrmIdx[%d]", state.usrRcvFrmIdx);
    ++state.usrRcvFrmIdx;
}

int32_t _avCheckAudioBuf(AVConn* conn) {
    AVInfo_t& info = conn->avInfo;
    if (const int32_t stopped = _checkAVConnAVClientStoped(conn); stopped != 0) return stopped;
    if (info.bResend != 0 && info.bSendAudioWithVideo != 0) {
        if (const int32_t pulled = pullVideoStream(conn, kCheckPullEveryMs, "avCheckAudioBuf(.)");
            pulled != 0)
            return pulled;
        firstAudioCall(conn);
    }
    const int32_t ready = _Audio_Get_Ready_Slot_Number(conn);
    LOG_V("avCheckAudioBuf(.) SID[%d] chID[%d] __Audio_Get_Ready_Slot_Number(.)=%d", info.m_nSID, info.ChID,
          ready);
    return ready;
}

}  // namespace pelx::av::frame
