// What the older frame protocol keeps in a connection: its queues, the reset handshake, the IO-control
// counters, the client's place in the video stream and the audio slots. A connection of the packet
// protocol creates the queues too, since a start does not yet know which protocol the login will agree on.
#pragma once

#include <cstdint>

#include "fifo/block_fifo.h"
#include "qova_platform.h"
#include "sync.h"

enum AV_BUFFER_RESET_STATUS : uint8_t {
    RESET_OK = 0,
    RESET_SENT = 1,
    RESET_RECIEVED = 2,
    RESET_ACK_RECIEVED = 3
};

namespace pelx::av {

inline constexpr uint32_t kAudioSlotsMax = 256;
inline constexpr uint32_t kAudioSlotsAtStart = 128;

enum AudioSlotFlag : int8_t { kSlotEmpty = 0, kSlotReserved = 1, kSlotReady = 2, kSlotTaken = 3 };

struct AudioSlot {
    uint32_t frmNo = 0;
    uint16_t frmInfoSize = 0;
    uint16_t payLoad = 0;
    int8_t flag = kSlotEmpty;
    uint8_t* pData = nullptr;  ///< Frame information, then data; kept for the next frame that fits.
    uint32_t capacity = 0;
};

/// The slots own their data, so that a released state frees it with the state.
struct AudioSlotTable {
    AudioSlotTable() = default;
    AudioSlotTable(const AudioSlotTable&) = delete;
    AudioSlotTable& operator=(const AudioSlotTable&) = delete;
    ~AudioSlotTable() { clear(); }

    void clear() {
        for (AudioSlot& slot : slots) {
            qova_platform_free(slot.pData);
            slot = AudioSlot{};
        }
    }

    AudioSlot slots[kAudioSlotsMax];
};

/// The frames that a client knows can never come whole: too large for its buffer, or no longer held by a
/// server that has sent later ones. The receive call reports each lost when the stream reaches it, so a
/// stream with resend goes on past it. Bounded: past kMax a frame is not noted, and is asked for again
/// until there is room.
struct GivenUpFrames {
    static constexpr uint32_t kMax = 64;

    bool has(uint32_t frmNo) const {
        for (uint32_t i = 0; i < count; ++i)
            if (frames[i] == frmNo) return true;
        return false;
    }
    bool add(uint32_t frmNo) {
        if (has(frmNo)) return true;
        if (count == kMax) return false;
        frames[count++] = frmNo;
        return true;
    }
    /// Forgets those before `from` in wrap order: the stream has passed them.
    void forgetBefore(uint32_t from) {
        uint32_t kept = 0;
        for (uint32_t i = 0; i < count; ++i)
            if (static_cast<int32_t>(frames[i] - from) >= 0) frames[kept++] = frames[i];
        count = kept;
    }
    void clear() { count = 0; }

    uint32_t frames[kMax] = {};
    uint32_t count = 0;
};

/// A server's reset whose answer did not come in its time. The client may have taken the new serials and
/// lost only the answer, or never seen the message: it is repeated while the frames of what it reset wait,
/// and the answer tells the numbers that the client goes on from, as it does in time.
struct UnansweredReset {
    bool pending = false;
    uint32_t type = 0;
    uint32_t videoSerial = 0;
    uint32_t audioSerial = 0;
    uint32_t lastSentMs = 0;
};

struct AvFrameProtocolState {
    block_fifo_t* m_pBlockFIFO = nullptr;        ///< client: the video packets received
    block_fifo_t* m_pBlockFIFOioctrl = nullptr;  ///< the IO-control messages received
    block_fifo_t* m_pBlockFIFOResend = nullptr;  ///< server: packets sent; client: the resend requests
    block_fifo_t* m_pBlockFIFOCompleted = nullptr;
    block_fifo_t* m_pBlockFIFOAudioCompleted = nullptr;
    Mutex m_resendBufferLock;
    AV_BUFFER_RESET_STATUS eVideoResetStatus = RESET_OK;
    AV_BUFFER_RESET_STATUS eAudioResetStatus = RESET_OK;
    uint32_t nResetVideoSerialNo = 0;
    uint32_t nResetAudioSerialNo = 0;
    uint32_t m_IOCtrlSendingTime = 0;
    uint32_t nCallRecvVideoTime = 0;
    uint32_t nCallRecvAudioTime = 0;
    uint32_t m_audioNotReadyMs = 0;
    uint32_t m_audioBaseMs = 0;
    UnansweredReset unansweredReset;

    // The client's place in the video stream.
    uint32_t nNowRcvFrmNo = 0;
    int8_t bClientFetchingFirstExpectedNo = 0;
    uint32_t nCleanExpectedFrmNo = 0;  ///< the frame that a clean asked the server to number on from
    GivenUpFrames givenUpFrames;
    uint8_t bTryRecvCnt = 0;

    // IO control and inner IO.
    uint32_t m_frmNoIOCtrlSnd = 0;
    uint32_t m_frmNoIOCtrlRcv = 0;
    bool bIOCtrlTaken = false;  ///< an IO-control message was accepted, which ends a server's take of 0
    uint8_t nInnerIOCtrlSnd = 0;
    uint8_t nInnerIoCtrlExpectedAckNo = 0;
    uint8_t nInnerIOCtrlRcv = 0;
    bool bInnerIoTaken = false;  ///< an inner message was taken, after which a 0 is new only after 255
    uint8_t bInnerIoctrlGotAck = 0;
    uint8_t bForceExitRcvIoCtrl = 0;

    // Audio.
    uint32_t m_nAudioSlotSize = kAudioSlotsAtStart;
    uint32_t sendFrmCount = 0;
    uint32_t rcvNewestFrmIdx = 0;
    uint32_t rcvFrmCount = 0;
    AudioSlotTable m_ArrAudioSlot;
};

}  // namespace pelx::av
