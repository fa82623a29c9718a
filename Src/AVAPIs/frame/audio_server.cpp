// The device's side of audio on the frame protocol: each frame written in one datagram and kept in a slot
// for resend, and the client's resend requests and completions answered. The application's threads and
// the read thread, under the connection lock.
#include <algorithm>

#include "congestion/statistics.h"
#include "frame/audio_slots.h"
#include "frame/frame_protocol.h"
#include "qova_log.h"

namespace pelx::av::frame {

namespace {

// Copies each new frame into a slot, writes it from there and leaves it ready, so that a resend
// finds the same bytes under the same frame number. In reliable mode a held frame is not
// overwritten: the client's completion empties its slot, and a full table refuses new frames.
// Otherwise the oldest ready frame makes way. Audio that goes with video takes no slot here. The
// frame counter and the audio reset serial in avInfo tie new frames, resends and completions
// together.
constexpr LogSource kLog{MODULE_AV, "AV"};

AVPacketHead audioHead(AVConn* conn, uint8_t op, uint32_t frmNo, uint32_t dataSize, uint32_t infoSize) {
    AVPacketHead head = frameHead(op, kAvHeadData);
    head.frmNo = frmNo;
    head.frmInfoSize = static_cast<uint16_t>(infoSize);
    head.payLoad = static_cast<uint16_t>(dataSize);
    head.frmSize = dataSize + infoSize;
    // Read at each write and not kept in the slot, so a resend carries the serial of now, not that
    // of the first send.
    head.nSerialNo = conn->avInfo.nResetAudioSerialNo;
    return head;
}

/// Writes the frame that a slot holds: 0, or the end of the session that the write met, as AV names it.
int32_t _Audio_Send_Data(AVConn* conn, const AudioSlot& slot, uint8_t op) {
    const int32_t written = writeFrame(conn, audioHead(conn, op, slot.frmNo, slot.payLoad, slot.frmInfoSize),
                                       Bytes(slot.pData, size_t{slot.payLoad} + slot.frmInfoSize));
    // A result for which this returns false comes back as 0, so the callers count the frame as
    // sent and keep its slot.
    if (markSessionWrite(conn, written)) {
        LOG_E("__Audio_Send_Slot_Data error(%d)", written);
        return sessionWriteCode(written);
    }
    return 0;
}

void _avSendAudioDataLost(AVConn* conn, uint32_t frmNo) {
    AVPacketHead head = frameHead(OPCODE_AUDIO_DATA_LOST, kAvHeadData);
    head.nSerialNo = conn->avInfo.nResetAudioSerialNo;
    writeFrameRecord(conn, head, st_AudioLost{frmNo});
}

/// 0 sent, -1 the write failed, -2 not held.
int32_t _avSendAudioDataResend(AVConn* conn, uint32_t frmNo) {
    AVInfo_t& info = conn->avInfo;
    const int32_t index = readySlotOf(conn, frmNo);
    if (index < 0) {
        // Only reliable mode tells the client that the frame is gone; otherwise the request goes
        // unanswered.
        if (info.bSendAudioReliable != 0) _avSendAudioDataLost(conn, frmNo);
        return -2;
    }
    const AudioSlot& slot = slots(conn)[index];
    const uint8_t op =
        info.bSendAudioReliable != 0 ? OPCODE_AUDIO_DATA_RELIABLE_RESEND : OPCODE_AUDIO_DATA_RESEND;
    if (const int32_t written = _Audio_Send_Data(conn, slot, op); written != 0) {
        LOG_E("Resend audio data error(%d)", written);
        return -1;
    }
    count(conn, STATISTICAL_DATA_TYPE_SERVER_ARESENDBYTE, slot.payLoad);
    return 0;
}

}  // namespace

int32_t _avSendAudioData(AVConn* conn, const char* data, int32_t size, const void* frameInfo,
                         int32_t frameInfoSize) {
    AVInfo_t& info = conn->avInfo;
    const uint32_t infoSize =
        frameInfo != nullptr && frameInfoSize > 0 ? static_cast<uint32_t>(frameInfoSize) : 0;
    const auto dataSize = static_cast<uint32_t>(size);
    if (dataSize + infoSize > kMaxBody) return AV_ER_EXCEED_MAX_SIZE;
    LOG_V("avSendAudioData(.),SID=%d: bResend[%d] bSendAudioWithVideo[%d]", info.m_nSID, info.bResend,
          info.bSendAudioWithVideo);
    // The frame goes out through the video sender, its info led by a magic and the true info
    // length. sendFrmCount is not touched on this path. The size check above also keeps the info
    // within the stack buffer.
    if (info.bResend != 0 && info.bSendAudioWithVideo != 0) {
        uint8_t prefixed[sizeof(FRAMEINFO_EX_t) + kMaxBody];
        const FRAMEINFO_EX_t prefix{kAudioInVideoMagic, infoSize};
        std::memcpy(prefixed, &prefix, sizeof prefix);
        if (infoSize > 0) std::memcpy(prefixed + sizeof prefix, frameInfo, infoSize);
        return _avSendFrameData(conn, data, size, prefixed, static_cast<int32_t>(sizeof prefix + infoSize));
    }
    // Asked before a slot is reserved, so an early return leaves no slot stuck in the reserved
    // state.
    if (const int32_t held = heldByUnansweredReset(conn, false); held != 0) return held;
    const bool reliable = info.bSendAudioReliable != 0;
    // Reliable frames need an empty slot, since a ready one still awaits its completion. Without
    // reliability the oldest ready frame is given up, so this fails only when no slot in use is
    // empty or ready.
    const int32_t index = reliable ? _Audio_Get_Empty_Slot(conn) : _Audio_Get_Empty_READY_Slot(conn);
    if (index < 0) {
        if (reliable) {
            LOG_E("Send _Audio_Get_Empty_Slot error(slotIdx = %d)!!!", index);
        } else {
            LOG_E("Send _Audio_Get_Empty_READY_Slot error(slotIdx = %d)!!!", index);
        }
        return AV_ER_BUFPARA_MAXSIZE_INSUFF;
    }
    if (const int32_t filled =
            _Audio_Fill_Slot_Data(conn, index, reinterpret_cast<const uint8_t*>(data), dataSize,
                                  static_cast<const uint8_t*>(frameInfo), infoSize, info.sendFrmCount);
        filled != 0)
        return filled;
    if (const int32_t written = _Audio_Send_Data(conn, slots(conn)[index],
                                                 reliable ? OPCODE_AUDIO_DATA_RELIABLE : OPCODE_AUDIO_DATA);
        written != 0) {
        LOG_E("Send __Audio_Send_Data error!!!");
        // The counter has not moved yet, so the next frame takes this same number. Were the slot
        // left ready, two slots could hold that number and a resend could pick the stale one.
        slots(conn)[index].flag = kSlotEmpty;
        return written;
    }
    count(conn, STATISTICAL_DATA_TYPE_SERVER_ASENDBYTE, dataSize);
    ++info.sendFrmCount;
    return 0;
}

// A short record, a reset still under way or another serial is dropped with 0 and no ack.
// Otherwise the result of the ack's write is returned.
int32_t takeAudioCompleted(AVConn* conn, const FrameDatagram& d) {
    AVInfo_t& info = conn->avInfo;
    st_AudioCompleted done{};
    if (!readRecord(d.body, done) || info.eAudioResetStatus != RESET_OK ||
        d.head.nSerialNo != info.nResetAudioSerialNo)
        return 0;
    AVPacketHead head = frameHead(OPCODE_AUDIO_DATA_OK_ACK, kAvHeadData);
    head.nSerialNo = info.nResetAudioSerialNo;
    // Acknowledged before the slot is looked up and whether or not it is still held: a repeated
    // completion gets its ack again, but is counted once, as the first one emptied the slot.
    const int32_t written = writeFrameRecord(conn, head, done);
    LOG_V("OPCODE_AUDIO_DATA_OK FrmNo[%d]", done.nFrmNo);
    if (const int32_t index = readySlotOf(conn, done.nFrmNo); index >= 0) {
        slots(conn)[index].flag = kSlotEmpty;
        count(conn, STATISTICAL_DATA_TYPE_SERVER_ACOMPLETEFPS, 1);
    }
    return written;
}

void __doServHandleAudioResend(AVConn* conn, const FrameDatagram& d) {
    // The frame numbers that its payLoad spans, as many as arrived.
    const size_t n = std::min<size_t>(d.head.payLoad, d.body.size()) / sizeof(uint32_t);
    for (size_t i = 0; i < n && i < kMaxAudioRequest; ++i) {
        uint32_t frmNo = 0;
        std::memcpy(&frmNo, d.body.data() + i * sizeof frmNo, sizeof frmNo);
        // A frame no longer held (-2) does not stop the rest of the request; a failed write does.
        if (_avSendAudioDataResend(conn, frmNo) == -1) break;
    }
}

}  // namespace pelx::av::frame
