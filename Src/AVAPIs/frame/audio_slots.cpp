// The table of audio slots of the frame protocol, which the sender and the receiver share. Under the
// connection lock.
#include "frame/audio_slots.h"

#include <algorithm>

#include "frame/frame_protocol.h"
#include "qova_log.h"

namespace pelx::av::frame {

namespace {

// Keeps frames in a fixed array of which only the first inUse slots are searched. A slot goes from
// empty to reserved when a caller takes it, to ready once it is filled, and back to empty when its
// frame is done with. The searches for frames look at ready slots alone, so a taken slot must be
// filled or emptied again, or it stays out of use.
constexpr LogSource kLog{MODULE_AV, "AV"};

}  // namespace

AudioSlot* slots(AVConn* conn) {
    return conn->avInfo.m_ArrAudioSlot.slots;
}

uint32_t inUse(const AVConn* conn) {
    // The cap keeps each loop inside the array, whatever the stored size says.
    return std::min(conn->avInfo.m_nAudioSlotSize, kAudioSlotsMax);
}

int32_t _Audio_Get_Empty_Slot(AVConn* conn) {
    for (uint32_t i = 0; i < inUse(conn); ++i) {
        if (slots(conn)[i].flag == kSlotEmpty) {
            slots(conn)[i].flag = kSlotReserved;
            return static_cast<int32_t>(i);
        }
    }
    return -1;
}

int32_t oldestReady(AVConn* conn) {
    int32_t oldest = -1;
    for (uint32_t i = 0; i < inUse(conn); ++i) {
        const AudioSlot& slot = slots(conn)[i];
        // Compared by wrapping difference, so that after the counter wraps, frame 4294967295 still
        // counts as older than frame 0.
        if (slot.flag == kSlotReady && (oldest < 0 || __av_diff(slot.frmNo, slots(conn)[oldest].frmNo) < 0))
            oldest = static_cast<int32_t>(i);
    }
    return oldest;
}

int32_t _Audio_Get_Empty_READY_Slot(AVConn* conn) {
    const int32_t empty = _Audio_Get_Empty_Slot(conn);
    if (empty >= 0) return empty;
    const int32_t oldest = oldestReady(conn);
    if (oldest >= 0) slots(conn)[oldest].flag = kSlotReserved;
    return oldest;
}

int32_t readySlotOf(AVConn* conn, uint32_t frmNo) {
    for (uint32_t i = 0; i < inUse(conn); ++i) {
        if (slots(conn)[i].flag == kSlotReady && slots(conn)[i].frmNo == frmNo)
            return static_cast<int32_t>(i);
    }
    return -1;
}

void _avSetAudioSlotSize(AVConn* conn, uint32_t size) {
    AVInfo_t& info = conn->avInfo;
    size = std::min(size, kAudioSlotsMax);
    // Only slots new to the range are emptied; frames already held stay. From 10 to 25, slots 10
    // to 24 are set; a later call with 5 changes nothing.
    for (uint32_t i = info.m_nAudioSlotSize; i < size; ++i) slots(conn)[i].flag = kSlotEmpty;
    info.m_nAudioSlotSize = std::max(info.m_nAudioSlotSize, size);
}

int32_t _Audio_Fill_Slot_Data(AVConn* conn, int32_t index, const uint8_t* data, uint32_t dataSize,
                              const uint8_t* info, uint32_t infoSize, uint32_t frmNo) {
    AudioSlot& slot = slots(conn)[index];
    const uint32_t needed = dataSize + infoSize;
    // A buffer that is large enough is used again. The old bytes need no copying, as the new frame
    // replaces them, and the old buffer is freed only once the new one is there.
    if (slot.capacity < needed) {
        auto* grown = static_cast<uint8_t*>(allocate(needed));
        if (grown == nullptr) {
            LOG_E("AV_ER_MEM_INSUFF (memsize request = %d)", needed);
            slot.flag = kSlotEmpty;
            return AV_ER_MEM_INSUFF;
        }
        qova_platform_free(slot.pData);
        slot.pData = grown;
        slot.capacity = needed;
    }
    // The info lies first and the data right behind it, the order in which the sender writes the
    // slot out as one body.
    if (infoSize > 0) std::memcpy(slot.pData, info, infoSize);
    if (dataSize > 0) std::memcpy(slot.pData + infoSize, data, dataSize);
    slot.frmInfoSize = static_cast<uint16_t>(infoSize);
    slot.payLoad = static_cast<uint16_t>(dataSize);
    slot.frmNo = frmNo;
    slot.flag = kSlotReady;
    return 0;
}

void freeSlot(AudioSlot& slot) {
    qova_platform_free(slot.pData);
    const uint32_t frmNo = slot.frmNo;
    slot = AudioSlot{};
    slot.frmNo = frmNo;
}

void __initAVConnAudioSlot(AVConn* conn) {
    conn->avInfo.m_ArrAudioSlot.clear();
}

void __unInitAVConnAudioSlot(AVConn* conn) {
    // Walks the whole array and not just the slots in use, so no buffer is left behind.
    for (uint32_t i = 0; i < kAudioSlotsMax; ++i) freeSlot(slots(conn)[i]);
}

void _Audio_Remove_Slot_Data_Bigger_Than(AVConn* conn, uint32_t frmNo) {
    for (uint32_t i = 0; i < inUse(conn); ++i) {
        AudioSlot& slot = slots(conn)[i];
        // Strictly later frames go, in wrap order: the frame frmNo itself stays, as do reserved
        // slots.
        if (slot.flag == kSlotReady && __av_diff(slot.frmNo, frmNo) > 0) freeSlot(slot);
    }
}

}  // namespace pelx::av::frame
