// The packet FIFO: the queues of the packet protocol and the request list. Any thread may call these; each
// call takes the FIFO's recursive mutex, but for FifoBegin and FifoNext, whose caller holds FifoLock.
#pragma once

#include <cstdint>

#include "fifo/fifo_kind.h"
#include "pelx/export.h"
#include "qova_platform.h"

enum AV_PACKET_STATE : uint16_t {
    STATE_INIT = 0,    ///< Never sent.
    STATE_NONACK = 1,  ///< Sent, not acknowledged.
    STATE_RESEND = 2,  ///< To be sent again.
};

/// One piece of a frame, in one allocation with its head, its data and zero padding.
struct packet_t {
    packet_t* p_next;   ///< The next entry of the list, or the next position of the frame in a tree.
    packet_t* p_right;  ///< Tree nodes only: greater frame numbers.
    packet_t* p_left;   ///< Tree nodes only: smaller frame numbers.
    uint16_t i_pos;
    uint16_t i_headSize;
    uint16_t i_reserved[2];  ///< The owner's.
    uint32_t i_frmNo;
    uint32_t i_buffer;  ///< Data bytes, without the head.
    uint16_t i_state;   ///< AV_PACKET_STATE.
    bool acked;
    uint8_t* p_buffer;
    uint8_t* p_header;
    uint8_t i_height;  ///< Of a tree node's subtree.
    packet_t* p_tail;  ///< Tree nodes only: the last entry of the frame's chain, the node itself at least.
    uint32_t i_count;  ///< Tree nodes only: the entries of the frame's chain, the node's included.
};

/// Owns the entries linked into it.
struct packet_fifo_t {
    qova_Mutex_t lock;
    packet_t* p_first;  ///< The oldest entry, or the tree's root.
    packet_t* p_last;   ///< The newest entry of a list, while p_first is set.
    uint32_t i_depth;
    uint32_t i_size;  ///< Data bytes held and not yet acknowledged.
    uint16_t treeType;
    uint16_t i_MaxMin;
};

PELX_BEGIN_EXPORTS

/// Null when memory is short. The head and data are copied when given, and `padding` zero bytes follow.
packet_t* qova_packet_Alloc(const void* data, uint32_t dataSize, const void* head, uint16_t headSize,
                            uint32_t padding);
void qova_packet_Release(packet_t* entry);

packet_fifo_t* qova_packet_FifoNew(uint16_t treeType);
void qova_packet_FifoRelease(packet_fifo_t* fifo);
/// The data bytes freed.
uint32_t qova_packet_FifoEmpty(packet_fifo_t* fifo);

// The puts answer the bytes held afterwards, or 0 when they refuse; a refused entry stays the caller's.
/// Adds the entry's head size to its answer, so that a head alone answers more than 0.
uint32_t qova_packet_FifoPut(packet_fifo_t* fifo, packet_t* entry);
uint32_t qova_packet_FifoPrepend(packet_fifo_t* fifo, packet_t* entry);
/// Refuses an entry without data, or one whose frame number and position are held.
uint32_t qova_packet_FifoPutByPassSameBlock(packet_fifo_t* fifo, packet_t* entry);
/// The chain is one frame; a tree refuses a frame that it holds.
uint32_t qova_packet_FifoPutFrmNo(packet_fifo_t* fifo, packet_t* chain);

// What a get answers belongs to the caller, its links cleared but for the chain of a frame.
packet_t* qova_packet_FifoGet(packet_fifo_t* fifo);
packet_t* qova_packet_FifoGetByFrmNo(packet_fifo_t* fifo, uint32_t frmNo);
packet_t* qova_packet_FifoGetByFrmNoPos(packet_fifo_t* fifo, uint32_t frmNo, uint16_t pos);
/// The data bytes freed, or -1 when the FIFO is empty.
int32_t qova_packet_FifoRemoveFrameByFrmNo(packet_fifo_t* fifo, uint32_t frmNo);
/// The entry stays held, for the caller to read, or to change under the FIFO's lock.
packet_t* qova_packet_FifoSeekByFrmNoPos(packet_fifo_t* fifo, uint32_t frmNo, uint16_t pos);

uint32_t qova_packet_FifoSize(packet_fifo_t* fifo);
uint32_t qova_packet_FifoCount(packet_fifo_t* fifo);
uint32_t qova_packet_FifoGetFirstFrmNo(packet_fifo_t* fifo);
uint32_t qova_packet_FifoCountByFrmNo(packet_fifo_t* fifo, uint32_t frmNo);
uint32_t qova_packet_FifoGetMaxFrmNo(packet_fifo_t* fifo);
uint32_t qova_packet_FifoGetMinFrmNo(packet_fifo_t* fifo);
uint32_t qova_packet_FifoGetFrmCount(packet_fifo_t* fifo);
/// 1 when the frame is held or the floor *pFrmNo (when given) reaches frmNo; otherwise 0, and the floor
/// rises by one. A list that is empty has no floor.
int32_t qova_packet_FifoExist(packet_fifo_t* fifo, uint32_t frmNo, uint32_t* pFrmNo);

// The removals answer the data bytes that they freed.
uint32_t qova_packet_FifoRemoveAllFramesLessThanFrmNo(packet_fifo_t* fifo, uint32_t frmNo);
uint32_t qova_packet_FifoRemoveAllFramesBiggerThanFrmNo(packet_fifo_t* fifo, uint32_t frmNo);
/// What comes before frmNo in the 16-bit order of frame numbers.
uint32_t qova_packet_FifoRemoveAllFramesLessThanUint16FrmNo(packet_fifo_t* fifo, uint32_t frmNo);

/// For a walk with FifoBegin and FifoNext. 0, or -1 for no FIFO.
int32_t qova_packet_FifoLock(packet_fifo_t* fifo);
int32_t qova_packet_FifoUnlock(packet_fifo_t* fifo);
/// The oldest entry of a list; null for a tree.
packet_t* qova_packet_FifoBegin(packet_fifo_t* fifo);
packet_t* qova_packet_FifoNext(packet_t* entry);

// The AV send queue, a list whose heads carry the frame head, and so the packet number, at byte 20.

/// The cumulative acknowledgement: marks acknowledged the leading sent entries numbered before packetNo,
/// and answers the bytes newly acknowledged. The entries stay linked until FifoMoveAckedFrames.
uint32_t qova_packet_FifoRemoveAllFramesLessThanPacketNo(packet_fifo_t* fifo, uint16_t packetNo);
/// The first sent entry with that packet number, still held.
packet_t* qova_packet_FifoSeekByPacketNo(packet_fifo_t* fifo, uint16_t packetNo);
/// Unlinks up to `size` acknowledged entries into the array, in list order, and answers how many.
uint32_t qova_packet_FifoMoveAckedFrames(packet_fifo_t* fifo, packet_t** acked_packets, uint32_t size);

PELX_END_EXPORTS

namespace pelx::fifo {

/// Where the packet number lies in the head of an entry of the AV send queue.
constexpr uint16_t kSendHeadPacketNoAt = 22;

/// Releases every entry of a chain that was taken out of a FIFO.
inline void releaseChain(packet_t* chain) {
    while (chain != nullptr) {
        packet_t* next = chain->p_next;
        qova_packet_Release(chain);
        chain = next;
    }
}

}  // namespace pelx::fifo
