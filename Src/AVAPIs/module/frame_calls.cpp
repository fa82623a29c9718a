// The public calls that move frames and IO-control messages, and the status query: each holds its AV
// index for the length of one operation of the connection. The application's threads.
#include <cstring>

#include "connection/options.h"
#include "module/call_ref.h"

namespace {

using pelx::av::CallRef;

// Moves media frames and IO-control messages between the caller's buffers and a connection. Video
// and audio share the connection's SendData and RecvData, told apart by the value passed as their
// second argument. A CallRef that fails ends the call with its result before the caller's buffers
// or out pointers are touched. While an operation waits, its call stays counted, and
// avDeInitialize does not finish until that count is 0.
enum : int32_t { kVideo = 0, kAudio = 1 };

/// What a receive reports beside its result, each to a pointer the caller gave.
void report(const AVRecvOutConfig& out, int32_t* actual, int32_t* expected, int32_t* infoSize) {
    // A null pointer means the caller does not want that size; the others are still written.
    if (actual != nullptr) *actual = out.nActualFrameSize;
    if (expected != nullptr) *expected = out.nExpectedFrameSize;
    if (infoSize != nullptr) *infoSize = out.nActualFrameInfoSize;
}

}  // namespace

int32_t avStatusCheck(int32_t avIndex, st_AvStatus* psAvStatus) {
    // Comes before the reference, so a null pointer gets this answer whatever the index.
    if (psAvStatus == nullptr) return AV_ER_INVALID_ARG;
    const CallRef av(avIndex, nullptr);
    if (av.result() != 0) return av.result();
    AVConnectionStatus status{};
    status.cb = sizeof status;
    const int32_t result = av->Get(av.get(), AV_GET_CONNECTION_STATUS, &status, sizeof status);
    // The caller's struct is replaced as a whole or left alone, and the values are matched to its
    // fields by position.
    if (result == 0) {
        *psAvStatus = st_AvStatus{status.AvVersion, status.RoundTripTime, status.LostRate,
                                  status.BandWidth, status.MinRTT,        status.LastBw,
                                  status.LastRtt,   status.LastCwnd,      status.InFlight};
    }
    return result;
}

int32_t avSendFrameData(int32_t avIndex, const char* data, int32_t dataSize, const void* pFrmInfo,
                        int32_t FrmInfoSize) {
    // A null name keeps entry and exit out of the log, which would otherwise get two lines for
    // every frame.
    const CallRef av(avIndex, nullptr);
    if (av.result() != 0) return av.result();
    return av->SendData(av.get(), kVideo, data, dataSize, pFrmInfo, FrmInfoSize);
}

int32_t avSendAudioData(int32_t avIndex, const char* data, int32_t dataSize, const void* pFrmInfo,
                        int32_t FrmInfoSize) {
    const CallRef av(avIndex, nullptr);
    if (av.result() != 0) return av.result();
    return av->SendData(av.get(), kAudio, data, dataSize, pFrmInfo, FrmInfoSize);
}

int32_t avRecvFrameData2(int32_t avIndex, char* abFrameData, int32_t nFrameDataMaxSize,
                         int32_t* pnActualFrameSize, int32_t* pnExpectedFrameSize, char* abFrameInfo,
                         int32_t nFrameInfoMaxSize, int32_t* pnActualFrameInfoSize, uint32_t* pnFrameIdx) {
    const CallRef av(avIndex, nullptr);
    if (av.result() != 0) return av.result();
    // Starts at zero, so sizes that RecvData does not set are reported as 0.
    AVRecvOutConfig out{sizeof(AVRecvOutConfig), 0, 0, 0};
    const int32_t result = av->RecvData(av.get(), kVideo, abFrameData, nFrameDataMaxSize, abFrameInfo,
                                        nFrameInfoMaxSize, pnFrameIdx, &out);
    // Runs whatever the result, so the sizes are also written when RecvData fails. Only a failed
    // reference, which returned above, leaves the caller's variables unchanged.
    report(out, pnActualFrameSize, pnExpectedFrameSize, pnActualFrameInfoSize);
    return result;
}

int32_t avRecvAudioData(int32_t avIndex, char* buf, int32_t bufMaxSize, char* pFrmInfo,
                        int32_t FrmInfoMaxSize, uint32_t* pFrmNo) {
    const CallRef av(avIndex, nullptr);
    if (av.result() != 0) return av.result();
    // RecvData is given this record as it is for video, but its sizes go no further: the audio
    // caller has just the result and the frame number.
    AVRecvOutConfig out{sizeof(AVRecvOutConfig), 0, 0, 0};
    return av->RecvData(av.get(), kAudio, buf, bufMaxSize, pFrmInfo, FrmInfoMaxSize, pFrmNo, &out);
}

int32_t avCheckAudioBuf(int32_t avIndex) {
    const CallRef av(avIndex, nullptr);
    if (av.result() != 0) return av.result();
    AVClientAudioBufferFrameCount count{sizeof count, 0};
    const int32_t result = av->Get(av.get(), AV_GET_CLIENT_AUDIO_BUFFER_FRAME_COUNT, &count, sizeof count);
    // Count and error share the return value: 12 frames held answer 12, none answer 0, and a
    // negative result is passed on as it is.
    return result < 0 ? result : static_cast<int32_t>(count.nFrameCount);
}

int32_t avSendIOCtrl(int32_t avIndex, uint32_t ioType, const char* ioCtrlBuf, int32_t ioCtrlBufSize) {
    // Comes before the reference, so a negative size is refused even when the module is not
    // running, and without an entry in the log. A size of 0 goes through.
    if (ioCtrlBufSize < 0) return AV_ER_INVALID_ARG;
    const CallRef av(avIndex, "avSendIOCtrl");
    if (av.result() != 0) return av.result();
    return av->SendIO(av.get(), ioType, ioCtrlBuf, ioCtrlBufSize);
}

int32_t avRecvIOCtrl(int32_t avIndex, uint32_t* pioType, char* ioCtrlBuf, int32_t ioCtrlBufMaxSize,
                     uint32_t timeout_ms) {
    const CallRef av(avIndex, "avRecvIOCtrl");
    if (av.result() != 0) return av.result();
    // Here the reference comes first, unlike in avSendIOCtrl: with a negative size and an index
    // that cannot be held, the caller gets the reference's error.
    if (ioCtrlBufMaxSize < 0) return AV_ER_INVALID_ARG;
    // RecvIO takes the buffer first and the type pointer after the size, the reverse of this
    // call's own order.
    return av->RecvIO(av.get(), ioCtrlBuf, ioCtrlBufMaxSize, pioType, timeout_ms);
}

int32_t avSendIOCtrlExit(int32_t avIndex) {
    // The reference is a count, not a lock, so this can run while another thread is still inside
    // avRecvIOCtrl or avSendIOCtrl on the same index.
    const CallRef av(avIndex, "avSendIOCtrlExit");
    if (av.result() != 0) return av.result();
    return av->SendIOExit(av.get());
}
