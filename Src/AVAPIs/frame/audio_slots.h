// The table of audio slots that both sides of the frame protocol keep: the sender's frames for resend, the
// receiver's until the application reads them. Under the connection lock.
#pragma once

#include <cstdint>

#include "connection/av_conn.h"

namespace pelx::av::frame {

AudioSlot* slots(AVConn* conn);
/// How many slots are in use: the table grows as the receiver needs more, up to its end.
uint32_t inUse(const AVConn* conn);
/// Reserves an empty slot: its index, or -1.
int32_t _Audio_Get_Empty_Slot(AVConn* conn);
/// The ready slot with the oldest frame in wrap order, or -1.
int32_t oldestReady(AVConn* conn);
/// Reserves an empty slot, or else the oldest ready one: its index, or -1.
int32_t _Audio_Get_Empty_READY_Slot(AVConn* conn);
/// The ready slot that holds the frame, or -1.
int32_t readySlotOf(AVConn* conn, uint32_t frmNo);
/// Takes up to `size` slots into use; the table never shrinks.
void _avSetAudioSlotSize(AVConn* conn, uint32_t size);
/// Fills a reserved slot; AV_ER_MEM_INSUFF leaves it empty again.
int32_t _Audio_Fill_Slot_Data(AVConn* conn, int32_t index, const uint8_t* data, uint32_t dataSize,
                              const uint8_t* info, uint32_t infoSize, uint32_t frmNo);
/// Frees the slot's data and empties it; its frame number stays.
void freeSlot(AudioSlot& slot);

}  // namespace pelx::av::frame
