// The block FIFO: the queues of the frame protocol and the samples of the congestion control. Any thread
// may call these; each call takes the FIFO's recursive mutex.
#pragma once

#include <cstdint>

#include "fifo/fifo_kind.h"
#include "pelx/export.h"
#include "qova_platform.h"

/// One piece of a frame, in one allocation with its head and data bytes.
struct block_t {
    block_t* p_next;   ///< The next entry of the list, or the next position of the frame in a tree.
    block_t* p_right;  ///< Tree nodes only: greater frame numbers.
    block_t* p_left;   ///< Tree nodes only: smaller frame numbers.
    uint16_t i_pos;
    uint16_t frmInfoSize;  ///< The frame information that the frame carries.
    uint8_t* p_buffer;     ///< The head, then the data.
    uint32_t i_frmNo;
    uint32_t i_frmSize;
    uint32_t i_buffer;  ///< Head and data bytes.
    uint32_t i_sendTime;
    uint8_t i_height;  ///< Of a tree node's subtree.
    block_t* p_tail;   ///< Tree nodes only: the last entry of the frame's chain, the node itself at least.
    uint32_t i_count;  ///< Tree nodes only: the entries of the frame's chain, the node's included.
};

/// Owns the entries linked into it.
struct block_fifo_t {
    qova_Mutex_t lock;
    block_t* p_first;  ///< The oldest entry, or the tree's root.
    block_t* p_last;   ///< The newest entry of a list, while p_first is set.
    uint32_t treeType;
    uint32_t i_depth;
    uint32_t i_size;
    uint16_t i_MaxMin;
};

PELX_BEGIN_EXPORTS

/// Null when memory is short. The head is copied first and the data behind it, each when given.
block_t* qova_block_Alloc(const void* data, uint32_t dataSize, const void* head, uint32_t headSize);
void qova_block_Release(block_t* entry);

block_fifo_t* qova_block_FifoNew(uint32_t treeType);
void qova_block_FifoRelease(block_fifo_t* fifo);
void qova_block_FifoEmpty(block_fifo_t* fifo);

// The puts answer the bytes held afterwards, or 0 when they refuse; a refused entry stays the caller's.
uint32_t qova_block_FifoPut(block_fifo_t* fifo, block_t* entry);
uint32_t qova_block_FifoPrepend(block_fifo_t* fifo, block_t* entry);
/// Refuses an entry without bytes, or one whose frame number and position are held.
uint32_t qova_block_FifoPutByPassSameBlock(block_fifo_t* fifo, block_t* entry);
/// The chain is one frame; a tree refuses a frame that it holds.
uint32_t qova_block_FifoPutFrmNo(block_fifo_t* fifo, block_t* chain);

// What a get answers belongs to the caller, its links cleared but for the chain of a frame.
block_t* qova_block_FifoGet(block_fifo_t* fifo);
block_t* qova_block_FifoGetByFrmNo(block_fifo_t* fifo, uint32_t frmNo);
block_t* qova_block_FifoGetByFrmNoPos(block_fifo_t* fifo, uint32_t frmNo, uint16_t pos);
/// 0 when something was freed, else -1.
int32_t qova_block_FifoRemoveFrameByFrmNo(block_fifo_t* fifo, uint32_t frmNo);
/// The entry stays held, for the caller to read under the FIFO's lock.
block_t* qova_block_FifoSeekByFrmNoPos(block_fifo_t* fifo, uint32_t frmNo, uint16_t pos);

uint32_t qova_block_FifoSize(block_fifo_t* fifo);
uint32_t qova_block_FifoCount(block_fifo_t* fifo);
uint32_t qova_block_FifoGetFirstFrmNo(block_fifo_t* fifo);
uint32_t qova_block_FifoCountByFrmNo(block_fifo_t* fifo, uint32_t frmNo);
uint32_t qova_block_FifoGetMaxFrmNo(block_fifo_t* fifo);
uint32_t qova_block_FifoGetMinFrmNo(block_fifo_t* fifo);
uint32_t qova_block_FifoGetFrmCount(block_fifo_t* fifo);
/// 1 when the frame is held or the floor *pFrmNo (when given) reaches frmNo; otherwise 0, and the floor
/// rises by one. A list that is empty has no floor.
int32_t qova_block_FifoExist(block_fifo_t* fifo, uint32_t frmNo, uint32_t* pFrmNo);

// The removals answer the bytes that they freed.
uint32_t qova_block_FifoRemoveAllFramesLessThanFrmNo(block_fifo_t* fifo, uint32_t frmNo);
uint32_t qova_block_FifoRemoveAllFramesBiggerThanFrmNo(block_fifo_t* fifo, uint32_t frmNo);
/// What comes before frmNo in the 16-bit order of frame numbers.
uint32_t qova_block_FifoRemoveAllFramesLessThanUint16FrmNo(block_fifo_t* fifo, uint32_t frmNo);

/// The frame size and frame-information size of the frame's first entry; both 0 when it is absent.
void qova_block_FifoGetInfoByFrmNo(block_fifo_t* fifo, uint32_t frmNo, uint32_t* frmSize,
                                   uint16_t* frmInfoSize);

/// Lists the positions of 1024-byte pieces missing from a frame, at most posListSize / 2 of them. 1 when
/// it listed any; also 1, with none listed, for an empty FIFO or an absent frame; 0 otherwise.
int32_t qova_block_FifoGetLostPos(block_fifo_t* fifo, uint32_t frmNo, uint32_t* nLostCnt,
                                  uint16_t* pLostPosList, uint32_t posListSize);

PELX_END_EXPORTS
