// The stream table: module start and stop, taking and releasing records, and the module's settings.
// Runs on the callers' threads under gRDTGlobalLock.
#include <algorithm>
#include <cstdio>

#include "allocation.h"
#include "protocol/rdt_log.h"
#include "stream/stream.h"

RDTInfo_t* gRDTInfo = nullptr;
int32_t gMaxInfoNumber = 128;
std::atomic<int32_t> gInitialied{RDT_STOPPED};
std::atomic<uint32_t> g_max_payload_size{pelx::rdt::kMaxPayloadBytes};

namespace pelx::rdt {
namespace {

constexpr int32_t kDefaultTableSize = 128;
constexpr int32_t kApiVersion = 0x04030700;
constexpr const char* kVersionText = "4.3.7.0-0-g3a1ca44-R0_openssl";
constexpr uint8_t kLastStreamIndex = 254;
constexpr auto kRetryEndingStream = Millis(50);

Immortal<Mutex> gRDTGlobalLock;
Immortal<Event> gCallsEnded;
std::atomic<int32_t> gOpenCalls{0};
/// Cleared once the stop has ended every stream: calls that come later find no table.
std::atomic<bool> gAdmitCalls{false};
std::atomic<int32_t> gNextTableSize{kDefaultTableSize};
uint8_t gNextStreamIndex = 1;
int32_t gLastAcquired = -1;

/// The peer's index of the last stream that ended on a (SID, channel) of one session. It is kept by the
/// pair, not by the record, as the next stream on the pair mostly takes another record.
struct LastRemoteIndex {
    int32_t sid = -1;
    uint32_t sessionGeneration = 0;
    uint8_t channel = 0;
    uint8_t nLastRemoteIndex = 0;
};
/// The pairs remembered, the oldest given up first: a peer's stream that outlives ours by long is ended by
/// its own watchdog.
constexpr size_t kRememberedPairs = 512;
LastRemoteIndex gLastRemoteIndex[kRememberedPairs];
size_t gOldestRemembered = 0;

bool isPairOf(const LastRemoteIndex& entry, const Stream& stream) {
    return entry.sid == stream.session.sid() && entry.channel == stream.ChID &&
           entry.sessionGeneration == stream.session.generation();
}

void rememberRemoteIndex(const Stream& stream) {
    // A stream that never learnt its peer's leaves what an earlier one learnt in force.
    if (stream.nRemoteIndex == 0) return;
    LastRemoteIndex* entry =
        std::find_if(std::begin(gLastRemoteIndex), std::end(gLastRemoteIndex),
                     [&](const LastRemoteIndex& each) { return isPairOf(each, stream); });
    if (entry == std::end(gLastRemoteIndex)) {
        entry = &gLastRemoteIndex[gOldestRemembered];
        gOldestRemembered = (gOldestRemembered + 1) % kRememberedPairs;
    }
    *entry = {stream.session.sid(), stream.session.generation(), stream.ChID, stream.nRemoteIndex};
}

}  // namespace

Mutex& globalLock() {
    return *gRDTGlobalLock;
}

RdtCall::RdtCall() {
    // Counted first: the stop clears the flag and then waits for the count, so one of them sees the other.
    gOpenCalls.fetch_add(1);
    admitted_ = gAdmitCalls;
    if (!admitted_ && gOpenCalls.fetch_sub(1) == 1) gCallsEnded->notify();
}

RdtCall::~RdtCall() {
    if (admitted_ && gOpenCalls.fetch_sub(1) == 1) gCallsEnded->notify();
}

void waitUnlocked(Event& event, uint32_t seen, Deadline deadline) {
    globalLock().unlock();
    event.waitForNotice(seen, deadline);
    globalLock().lock();
}

RDTInfo_t* slotOf(int32_t rdtId) {
    if (gRDTInfo == nullptr || rdtId < 0 || rdtId >= gMaxInfoNumber) return nullptr;
    return &gRDTInfo[rdtId];
}

Stream* StreamRef::get() const {
    RDTInfo_t* slot = slotOf(id);
    return slot != nullptr && slot->generation == generation ? slot->stream : nullptr;
}

int32_t StreamRef::goneCode() const {
    const RDTInfo_t* slot = slotOf(id);
    return slot != nullptr && slot->endedGeneration == generation ? slot->endedBy : RDT_ER_INVALID_RDT_ID;
}

uint64_t nowUs() {
    return qova_platform_GetMonotonicMicroSecond();
}

int32_t __RDTInfo_Acquire(int32_t sid, uint8_t channel) {
    const Lock lock(globalLock());
    if (__RDTInfo_Search(sid, channel) >= 0) return -2;
    for (int32_t step = 1; step <= gMaxInfoNumber; ++step) {
        const int32_t id = (gLastAcquired + step + gMaxInfoNumber) % gMaxInfoNumber;
        RDTInfo_t& slot = gRDTInfo[id];
        if (slot.bUsed != 0) continue;
        slot.bUsed = 1;
        // The pair is taken at once, so that a second create on it finds it.
        slot.SID = sid;
        slot.ChID = channel;
        slot.nSpecificID = gNextStreamIndex;
        gNextStreamIndex = gNextStreamIndex >= kLastStreamIndex ? 1 : gNextStreamIndex + 1;
        gLastAcquired = id;
        return id;
    }
    return -1;
}

int32_t __RDTInfo_Init(int32_t rdtId) {
    const Lock lock(globalLock());
    RDTInfo_t& slot = gRDTInfo[rdtId];
    Stream* stream = create<Stream>(slot.SID, slot.ChID, static_cast<uint16_t>(g_max_payload_size.load()));
    if (stream == nullptr) return RDT_ER_MEM_INSUFF;
    stream->roundTrip.nRTO = kInitialRtoUs;
    if (rdt_que_init(&stream->ack_que, "ack_que") != 0) {
        rdt_que_destroy(&stream->ack_que);
        destroy(stream);
        return RDT_ER_MEM_INSUFF;
    }
    stream->ackQueueMade = true;
    slot.stream = stream;
    return 0;
}

void __RDTInfo_DeInit(int32_t rdtId, int32_t endedBy) {
    // What the peer sent to this stream is for nobody else: the next stream on the channel would take it
    // for its own peer's. Dropped before the pair is free for the next.
    if (const Stream* ending = gRDTInfo[rdtId].stream; ending != nullptr) ending->session.discardQueued();
    Stream* stream = nullptr;
    {
        const Lock lock(globalLock());
        RDTInfo_t& slot = gRDTInfo[rdtId];
        stream = slot.stream;
        if (stream != nullptr) rememberRemoteIndex(*stream);
        slot.stream = nullptr;
        slot.SID = -1;
        slot.bUsed = 0;
        slot.endedGeneration = slot.generation;
        slot.endedBy = endedBy;
        ++slot.generation;
        slot.notifyAll();
    }
    if (stream == nullptr) return;
    if (stream->ackQueueMade) rdt_que_destroy(&stream->ack_que);
    destroy(stream);
}

int32_t __RDTInfo_Search(int32_t sid, uint8_t channel) {
    for (int32_t id = 0; id < gMaxInfoNumber; ++id) {
        if (gRDTInfo[id].bUsed != 0 && gRDTInfo[id].SID == sid && gRDTInfo[id].ChID == channel) return id;
    }
    return -1;
}

uint8_t lastRemoteIndexOf(const Stream& stream) {
    const auto* entry = std::find_if(std::begin(gLastRemoteIndex), std::end(gLastRemoteIndex),
                                     [&](const LastRemoteIndex& each) { return isPairOf(each, stream); });
    return entry != std::end(gLastRemoteIndex) ? entry->nLastRemoteIndex : 0;
}

void _RDT_Exit_Send_Thread(RDTInfo_t& slot, bool stopNow) {
    Stream* stream = slot.stream;
    if (stopNow) stream->bStopSendThread = true;
    slot.sendEvent.notify();
    stream->Thread_send.join();
}

void _RDT_Exit_Recv_Thread(RDTInfo_t& slot, bool stopNow) {
    Stream* stream = slot.stream;
    if (stopNow) stream->bStopRecvThread = true;
    stream->session.wake();
    stream->sChlRecvThread.join();
}

void _RDTInfo_Exception_Destroy(int32_t rdtId) {
    RDTInfo_t& slot = gRDTInfo[rdtId];
    _RDT_Exit_Send_Thread(slot, true);
    _RDT_Exit_Recv_Thread(slot, true);
    {
        const Lock lock(globalLock());
        _RDT_Destroy_sCHL_If_Exist(*slot.stream);
    }
    __RDTInfo_DeInit(rdtId);
}

}  // namespace pelx::rdt

using namespace pelx;
using namespace pelx::rdt;

void RDT_Set_Max_Channel_Number(uint32_t max_number) {
    if (max_number == 0) return;
    gNextTableSize = static_cast<int32_t>(std::min<uint32_t>(max_number, INT32_MAX / sizeof(RDTInfo_t)));
}

int32_t RDT_Initialize(void) {
    LOG_I("RDT version %s, least window %u", kVersionText, gCubicMinWindow.load());
    const Lock lock(globalLock());
    if (gInitialied != RDT_STOPPED) {
        LOG_E("return %d", RDT_ER_ALREADY_INITIALIZED);
        return RDT_ER_ALREADY_INITIALIZED;
    }
    gRDTInfo = createTable<RDTInfo_t>(static_cast<size_t>(gNextTableSize.load()));
    if (gRDTInfo == nullptr) {
        LOG_E("return %d", RDT_ER_MEM_INSUFF);
        return RDT_ER_MEM_INSUFF;
    }
    gMaxInfoNumber = gNextTableSize;
    // The core starts again only after RDT has stopped, and its sessions' generations with it.
    std::fill(std::begin(gLastRemoteIndex), std::end(gLastRemoteIndex), LastRemoteIndex{});
    gInitialied = RDT_RUNNING;
    gAdmitCalls = true;
    if (FILE* file = std::fopen("notimeout", "r"); file != nullptr) {
        std::fclose(file);
        std::puts("RDT_DebugMode ON");
    }
    return gMaxInfoNumber;
}

int32_t RDT_DeInitialize(void) {
    {
        const Lock lock(globalLock());
        if (gInitialied == RDT_STOPPED) RETURN_ERROR(RDT_ER_NOT_INITIALIZED);
        if (gInitialied == RDT_STOPPING) RETURN_ERROR(RDT_ER_DEINITIALIZING);
        gInitialied = RDT_STOPPING;
    }
    for (int32_t id = 0; id < gMaxInfoNumber; ++id) {
        for (;;) {
            {
                // A create that waits on this record ends as if RDT_Create_Exit had broken it.
                const Lock lock(globalLock());
                RDTInfo_t& slot = gRDTInfo[id];
                if (slot.stream != nullptr && slot.stream->bCreated == 0) {
                    slot.stream->bLocalExitFlag = 1;
                    if (slot.stream->sChl != nullptr && slot.stream->isSchlCreating)
                        PELX_sCHL_shutdown(slot.stream->sChl);
                    slot.notifyAll();
                }
                if (slot.bUsed == 0) break;
            }
            const int32_t result = RDT_Abort(id);
            if (result != RDT_ER_LOCAL_ABORT && result != RDT_ER_DESTROYED && result != RDT_ER_INVALID_RDT_ID)
                break;
            // Another call is ending the stream, or a create is giving it up: look again shortly.
            Event& changed = gRDTInfo[id].roomEvent;
            uint32_t seen = 0;
            {
                const Lock lock(globalLock());
                if (gRDTInfo[id].bUsed == 0) break;
                seen = changed.notices();
            }
            changed.waitForNotice(seen, Deadline::after(kRetryEndingStream));
        }
    }
    gAdmitCalls = false;
    gCallsEnded->waitUntil(Deadline::never(), [] { return gOpenCalls == 0; });
    const Lock lock(globalLock());
    destroyTable(gRDTInfo, static_cast<size_t>(gMaxInfoNumber));
    gRDTInfo = nullptr;
    gInitialied = RDT_STOPPED;
    return 0;
}

int32_t RDT_GetRDTApiVer(void) {
    return kApiVersion;
}

const char* RDT_GetRDTApiVersionString(void) {
    return kVersionText;
}

int32_t RDT_Set_MaxPacketDataSize(uint32_t size) {
    if (size < kMinPayloadBytes || size > kMaxPayloadBytes) {
        LOG_E("return %d", RDT_ER_INVALID_ARG);
        return RDT_ER_INVALID_ARG;
    }
    g_max_payload_size = size;
    return 0;
}

void RDT_Set_Log_Path(const char* path, int32_t max_size) {
    QOVA_LOG_SetPath(MODULE_RDT, path, max_size);
}

int32_t RDT_Set_Log_Attr(LogAttr attr) {
    const int32_t result = QOVA_LOG_SetAttr(MODULE_RDT, &attr);
    if (result != 0) RETURN_ERROR(result == QOVA_ER_INVALID_ARG ? RDT_ER_INVALID_ARG : result);
    return 0;
}
