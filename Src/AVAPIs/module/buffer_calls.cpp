// The public calls on buffers, settings, cleaning and KUVE: each holds its AV index for the length of one
// Set, Get or CleanBuf of the connection. The application's threads.
#include "connection/options.h"
#include "module/call_ref.h"
#include "qova_log.h"
#include "send/clean_buffer.h"

namespace {

// Turns flat argument lists into the sized records that a connection's Set, Get and CleanBuf take.
// Most calls go through the helpers set, get, clean and rate, which take a CallRef, return its
// result at once if it is not 0, and otherwise make the one operation. avServGetResendFrmCount and
// avClientSetMaxBufSize take the CallRef themselves, the first to look at the channel before it
// asks, the second to visit every index of the table. The client size is also kept in two globals
// that outlive the call.
constexpr pelx::LogSource kLog{MODULE_AV, "AV"};

using pelx::av::CallRef;

// Record is deduced from the argument, so the size handed to Set is that of the very type the
// caller filled in.
template <class Record>
int32_t set(int32_t index, const char* name, AV_SET_CONFIG option, const Record& record) {
    // Must stay in scope across the operation: if the owner drops its reference meanwhile, this
    // may be the last one, and its destructor then deletes the connection, after the result is
    // computed.
    const CallRef av(index, name);
    if (av.result() != 0) return av.result();
    return av->Set(av.get(), option, &record, sizeof record);
}

/// Get's result, with the record filled when it answered 0 or more.
template <class Record>
int32_t get(int32_t index, const char* name, AV_GET_CONFIG option, Record& record) {
    // Callers pass a zeroed record; its size is filled in here, before Get sees it.
    record.cb = sizeof record;
    const CallRef av(index, name);
    if (av.result() != 0) return av.result();
    return av->Get(av.get(), option, &record, sizeof record);
}

int32_t clean(int32_t index, const char* name, uint32_t target, uint32_t timeoutMs = 0) {
    const CallRef av(index, name);
    if (av.result() != 0) return av.result();
    AVCleanBufferConfig config{sizeof(AVCleanBufferConfig), target, timeoutMs};
    return av->CleanBuf(av.get(), &config);
}

/// The usage rates answer their failures as floats, as older applications expect.
template <class Record>
float rate(int32_t index, AV_GET_CONFIG option) {
    Record record{};
    const int32_t result = get(index, nullptr, option, record);
    // A failure keeps its number: -5 comes back as -5.0, so a caller tests for below zero before
    // it reads the answer as a rate.
    return result < 0 ? static_cast<float>(result) : record.nUsageRate;
}

// Both setters of AV_SET_CLIENT_BUFFER_SIZE build their record here, so they differ only in which
// connections they reach.
AVClientBufferSize clientBuffer(uint32_t kb) {
    return {sizeof(AVClientBufferSize), kb, 1};
}

}  // namespace

int32_t avServSetDelayInterval(int32_t avIndex, uint16_t nPacketNum, uint16_t nDelayMs) {
    return set(avIndex, "avServSetDelayInterval", AV_SET_SERVER_DELAY_INTERVAL,
               AVServerDelayInterval{sizeof(AVServerDelayInterval), nPacketNum, nDelayMs});
}

void avServSetResendSize(int32_t avIndex, uint32_t nSize) {
    LOG_D("avServSetResendSize avIndex[%d] size[%u]", avIndex, nSize);
    set(avIndex, "avServSetResendSize", AV_SET_SERVER_RESEND_BUFFER_SIZE,
        AVServerResendBufferSize{sizeof(AVServerResendBufferSize), nSize});
}

int32_t avServGetResendSize(int32_t avIndex, uint32_t* pnSize) {
    AVServerResendBufferSize record{};
    const int32_t result = get(avIndex, "avServGetResendSize", AV_GET_SERVER_RESEND_BUFFER_SIZE, record);
    // On failure *pnSize keeps what the caller had in it; a null pnSize still gets the result.
    if (result >= 0 && pnSize != nullptr) *pnSize = record.nSize;
    return result;
}

int32_t avServGetResendFrmCount(int32_t avIndex, uint32_t* pnCount) {
    const CallRef av(avIndex, nullptr);
    if (av.result() != 0) return av.result();
    // The channel belongs to the connection, so it is read only once the reference is held. A
    // negative SID ends the call before Get is asked.
    IVemroChannel* channel = avConnOf(av.get())->channelInterface;
    if (channel->ops.GetSID(channel) < 0) return AV_ER_INVALID_SID;
    AVServerResendFrameCount record{sizeof record, 0};
    const int32_t result = av->Get(av.get(), AV_GET_SERVER_RESEND_FRAME_COUNT, &record, sizeof record);
    if (result >= 0 && pnCount != nullptr) *pnCount = record.nFrameCount;
    return result;
}

float avResendBufUsageRate(int32_t avIndex) {
    return rate<AVServerResendBufferUsage>(avIndex, AV_GET_SERVER_RESEND_BUFFER_USAGE_RATE);
}

float avClientRecvBufUsageRate(int32_t avIndex) {
    return rate<AVClientBufferUsage>(avIndex, AV_GET_CLIENT_BUFFER_USAGE_RATE);
}

void avClientSetMaxBufSize(uint32_t size) {
    // Stored before the flag, so a thread that finds the flag set and then reads the size gets one
    // that an application chose.
    gMaxClientBufKbSize = size;
    gUsrSetMaxClientBufKbSize = true;
    // Each turn takes and drops its own reference, so no connection is held while the next is
    // visited. Free indexes fail the reference and are skipped: with 4 entries and connections at
    // 0 and 2, Set runs twice. Before avInitialize every index is refused, and just the globals
    // change.
    for (int32_t index = 0; index < pelx::av::indexTableSize(); ++index) {
        const CallRef av(index, nullptr);
        if (av.result() != 0) continue;
        LOG_D("avClientSetMaxBufSize size[%u]", size);
        const AVClientBufferSize record = clientBuffer(size);
        // The result is not looked at, so one connection that refuses the size does not stop the
        // walk.
        av->Set(av.get(), AV_SET_CLIENT_BUFFER_SIZE, &record, sizeof record);
    }
}

// Changes this connection alone; the globals that avClientSetMaxBufSize writes stay as they are.
int32_t avClientSetRecvBufMaxSize(int32_t avIndex, uint32_t size) {
    LOG_D("avClientSetRecvBufMaxSize size[%u]", size);
    return set(avIndex, "avClientSetRecvBufMaxSize", AV_SET_CLIENT_BUFFER_SIZE, clientBuffer(size));
}

void avServSetMaxBufSize(uint32_t /*size*/) {}

int32_t avSetAudioLostCondition(int32_t nAVChannelID, int32_t lostCondition) {
    // Braces reject an implicit int32_t to uint32_t conversion, hence the cast.
    return set(nAVChannelID, "avSetAudioLostCondition", AV_SET_AUDIO_LOST_CONDITION,
               AVAudioLostCondition{sizeof(AVAudioLostCondition), static_cast<uint32_t>(lostCondition)});
}

int32_t avClientCleanBuf(int32_t nAVChannelID) {
    LOG_D("[avClientCleanBuf] avIndex[%d]", nAVChannelID);
    const int32_t result = clean(nAVChannelID, "avClientCleanBuf", RESET_CLIENT_ALL_BUF);
    LOG_D("[avClientCleanBuf] avIndex[%d] return[%d]", nAVChannelID, result);
    return result;
}

int32_t avClientCleanVideoBuf(int32_t nAVChannelID) {
    LOG_D("[avClientCleanVideoBuf] avIndex[%d]", nAVChannelID);
    const int32_t result = clean(nAVChannelID, "avClientCleanVideoBuf", RESET_CLIENT_VIDEO_BUF);
    LOG_D("[avClientCleanVideoBuf] avIndex[%d] return[%d]", nAVChannelID, result);
    return result;
}

int32_t avClientCleanAudioBuf(int32_t nAVChannelID) {
    return clean(nAVChannelID, "avClientCleanAudioBuf", RESET_CLIENT_AUDIO_BUF);
}

int32_t avClientCleanLocalVideoBuf(int32_t nAVChannelID) {
    return clean(nAVChannelID, "avClientCleanLocalVideoBuf", RESET_CLIENT_LOCAL_VIDEO);
}

int32_t avClientCleanLocalBuf(int32_t nAVChannelID) {
    return clean(nAVChannelID, "avClientCleanLocalBuf", RESET_CLIENT_LOCAL_ALL);
}

int32_t avServResetBuffer(int32_t avIndex, AV_RESET_TARGET eTarget, uint32_t Timeout_ms) {
    // Tested before the index is held, so a target above RESET_ALL gets this answer even for an
    // invalid index or a module that is not running.
    if (eTarget > RESET_ALL) return AV_ER_NOT_SUPPORTED;
    const int32_t result = clean(avIndex, "avServResetBuffer", eTarget, Timeout_ms);
    LOG_D("avServResetBuffer ret[%d]", result);
    return result;
}

int32_t avKUVESetting(int32_t avIndex, uint32_t bEnable, uint32_t nCleanBufferConditionSec,
                      uint32_t nCleanBufferRatio, uint32_t nAdjustmentKeepTimeSec,
                      uint32_t nIncreaseQualityCondSec, uint32_t nDecreaseRatio, AV_KUVE_LEVEL nInitLevel) {
    // The values are matched to the fields by position, and swapping two of the same type would
    // still compile.
    return set(avIndex, "avKUVESetting", AV_SET_SERVER_KUVE_SETTING,
               AVKUVESetting{sizeof(AVKUVESetting), bEnable, nCleanBufferConditionSec, nCleanBufferRatio,
                             nAdjustmentKeepTimeSec, nIncreaseQualityCondSec, nDecreaseRatio, nInitLevel});
}

int32_t avKUVECheck(int32_t avIndex) {
    AVServerKUVEStatus record{};
    const int32_t result = get(avIndex, "avKUVECheck", AV_GET_SERVER_KUVE_STATUS, record);
    // Level and error share the return value: a result of 0 with level 2 answers 2, and a result
    // of -5 answers -5. Unlike the other getters here, a positive result would also be returned in
    // place of the record's value.
    return result != 0 ? result : static_cast<int32_t>(record.nKUVELevel);
}

int32_t avKUVEReset(int32_t avIndex, AV_KUVE_LEVEL nResetLevel) {
    return set(avIndex, "avKUVEReset", AV_SET_SERVER_KUVE_RESET,
               AVKUVEReset{sizeof(AVKUVEReset), nResetLevel});
}
