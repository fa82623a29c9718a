#include "frame/requests.h"

#include <algorithm>

#include "congestion/statistics.h"
#include "qova_log.h"
#include "scope.h"

namespace pelx::av::frame {

namespace {

constexpr LogSource kLog{MODULE_AV, "AV"};
constexpr uint8_t kPatientCalls = 15;
constexpr uint32_t kPassRequests = 6;
constexpr uint32_t kPassPositions = 30;
/// Completions of frames further ahead wait for the stream to reach them.
constexpr int32_t kCompletionsAhead = 30;
/// A peer that never answers must not make the list grow without end, nor each pass repeat more: past
/// this many records (as many frames as the stream may run ahead) the one longest in the list goes.
constexpr uint32_t kMaxCompletions = 2000;

void freeChain(block_t* chain) {
    while (chain != nullptr) qova_block_Release(std::exchange(chain, chain->p_next));
}

st_VideoReqResend recordOf(const block_t& block) {
    st_VideoReqResend record{};
    std::memcpy(&record, block.p_buffer, std::min<size_t>(block.i_buffer, sizeof record));
    return record;
}

void stamp(block_t& block, uint32_t now) {
    std::memcpy(block.p_buffer + offsetof(st_VideoReqResend, sendTimeMs), &now, sizeof now);
}

int32_t writeRequest(AVConn* conn, const block_t& block) {
    AVPacketHead head = frameHead(OPCODE_VIDEO_DATA_REQUEST, kAvHeadControl);
    head.nSerialNo = conn->avInfo.nResetVideoSerialNo;
    return writeFrame(conn, head, Bytes(block.p_buffer, block.i_buffer));
}

/// Of several requests for one frame, keeps one: a first whole-frame one gives way to the next.
block_t* keepOne(block_t* chain) {
    if (chain == nullptr) return nullptr;
    block_t* kept = chain;
    block_t* rest = chain->p_next;
    if (kept->i_pos == 0 && rest != nullptr) {
        qova_block_Release(kept);
        kept = rest;
        rest = rest->p_next;
    }
    kept->p_next = nullptr;
    freeChain(rest);
    return kept;
}

}  // namespace

uint32_t _AVInfo_RemoveResendReq(AVConn* conn, uint32_t frmNo) {
    AVInfo_t& info = conn->avInfo;
    const Lock lock(info.m_resendBufferLock);
    block_t* chain = qova_block_FifoGetByFrmNo(info.m_pBlockFIFOResend, frmNo);
    uint32_t sentAt = 0;
    for (const block_t* block = chain; block != nullptr; block = block->p_next)
        sentAt = recordOf(*block).sendTimeMs;
    freeChain(chain);
    return sentAt;
}

bool _AVInfo_FillResendReq(AVConn* conn, uint32_t frmNo, uint16_t count, const uint16_t* positions,
                           uint32_t& sentAt) {
    AVInfo_t& info = conn->avInfo;
    const Lock lock(info.m_resendBufferLock);
    if (const block_t* same = qova_block_FifoSeekByFrmNoPos(info.m_pBlockFIFOResend, frmNo, count)) {
        sentAt = recordOf(*same).sendTimeMs;
        return true;
    }
    sentAt = _AVInfo_RemoveResendReq(conn, frmNo);
    st_VideoReqResend record{};
    record.nFrmNo = frmNo;
    record.sendTimeMs = qova_platform_GetTickCount();
    record.nRequestResendCnt = count;
    if (count > 0) std::copy_n(positions, count, record.nPos);
    block_t* block = qova_block_Alloc(&record, static_cast<uint32_t>(requestBytes(count)), nullptr, 0);
    if (block == nullptr) {
        LOG_E("AVInfo_FillResendReq(.), malloc error\n");
        return false;
    }
    block->i_frmNo = frmNo;
    block->i_pos = count;
    if (qova_block_FifoPutByPassSameBlock(info.m_pBlockFIFOResend, block) == 0) qova_block_Release(block);
    return true;
}

bool _AVInfo_ResendReqByFrmNo(AVConn* conn, uint32_t frmNo) {
    AVInfo_t& info = conn->avInfo;
    const Lock lock(info.m_resendBufferLock);
    block_t* kept = keepOne(qova_block_FifoGetByFrmNo(info.m_pBlockFIFOResend, frmNo));
    if (kept == nullptr) return true;
    stamp(*kept, qova_platform_GetTickCount());
    if (writeRequest(conn, *kept) < 0) {
        qova_block_Release(kept);
        return false;
    }
    if (qova_block_FifoPut(info.m_pBlockFIFOResend, kept) == 0) qova_block_Release(kept);
    return true;
}

void _AVInfo_RemoveOnePosOfResendReq(AVConn* conn, uint32_t frmNo, uint16_t pos) {
    AVInfo_t& info = conn->avInfo;
    const Lock lock(info.m_resendBufferLock);
    block_t* request = keepOne(qova_block_FifoGetByFrmNo(info.m_pBlockFIFOResend, frmNo));
    if (request == nullptr) return;
    st_VideoReqResend record = recordOf(*request);
    qova_block_Release(request);
    uint16_t lost[kMaxResendPositions];
    uint32_t count = 0;
    if (record.nRequestResendCnt == 0) {
        // A whole-frame request becomes one for what the buffer still lacks.
        qova_block_FifoGetLostPos(info.m_pBlockFIFO, frmNo, &count, lost, sizeof lost);
    } else {
        LOG_V("AVInfo_RemoveOnePosOfResendReq frm[%d] pos[%d] count[%d]", frmNo, pos,
              record.nRequestResendCnt);
        for (uint16_t i = 0; i < record.nRequestResendCnt; ++i)
            if (record.nPos[i] != pos) lost[count++] = record.nPos[i];
    }
    if (count == 0) return;
    record.nRequestResendCnt = static_cast<uint16_t>(count);
    std::copy_n(lost, count, record.nPos);
    block_t* block =
        qova_block_Alloc(&record, static_cast<uint32_t>(requestBytes(record.nRequestResendCnt)), nullptr, 0);
    if (block == nullptr) {
        LOG_E("AVInfo_RemoveOnePosOfResendReq malloc error\n");
        return;
    }
    block->i_frmNo = frmNo;
    block->i_pos = record.nRequestResendCnt;
    if (qova_block_FifoPut(info.m_pBlockFIFOResend, block) == 0) qova_block_Release(block);
}

void _AVInfo_ResendReq(AVConn* conn, uint32_t now) {
    AVInfo_t& info = conn->avInfo;
    const Lock lock(info.m_resendBufferLock);
    block_fifo_t* list = info.m_pBlockFIFOResend;
    block_t* taken = nullptr;  // the requests looked at, linked through p_right until they go back
    const ScopeExit putBack([&] {
        while (taken != nullptr) {
            block_t* next = std::exchange(taken->p_right, nullptr);
            if (qova_block_FifoPut(list, taken) == 0) qova_block_Release(taken);
            taken = next;
        }
    });
    uint32_t examined = 0;
    uint32_t positions = 0;
    while ((examined < kPassRequests || positions < kPassPositions) && qova_block_FifoGetFrmCount(list) > 0) {
        const uint32_t frmNo = qova_block_FifoGetMinFrmNo(list);
        block_t* chain = qova_block_FifoGetByFrmNo(list, frmNo);
        if (chain == nullptr) break;
        if (__av_diff(frmNo, info.m_nExpectedFrmNo) < 0) {
            freeChain(chain);
            continue;
        }
        block_t* kept = keepOne(chain);
        ++examined;
        positions += kept->i_pos;
        if (static_cast<uint16_t>(now - recordOf(*kept).sendTimeMs) >= info.respondTimeMs.load()) {
            count(conn, STATISTICAL_DATA_TYPE_CLIENT_VRESENDREQCNT, 1);
            stamp(*kept, now);
            if (writeRequest(conn, *kept) < 0) {
                qova_block_Release(kept);
                return;
            }
        }
        kept->p_right = taken;
        taken = kept;
    }
}

void _avCheckResendRequest(AVConn* conn) {
    AVInfo_t& info = conn->avInfo;
    if (info.bTryRecvCnt < kPatientCalls) return;
    const uint32_t expected = info.m_nExpectedFrmNo;
    {
        const Lock lock(info.m_resendBufferLock);
        if (qova_block_FifoCountByFrmNo(info.m_pBlockFIFOResend, expected) > 0) {
            info.bTryRecvCnt = 0;
            return;
        }
    }
    uint16_t lost[kMaxResendPositions];
    uint32_t missing = 0;
    const bool absent = qova_block_FifoCountByFrmNo(info.m_pBlockFIFO, expected) == 0;
    qova_block_FifoGetLostPos(info.m_pBlockFIFO, expected, &missing, lost, sizeof lost);
    uint32_t sentAt = 0;
    if ((absent || missing > 0) &&
        !_AVInfo_FillResendReq(conn, expected, absent ? 0 : static_cast<uint16_t>(missing), lost, sentAt))
        LOG_E("avCheckResendRequest(.), malloc error\n");
}

void _AVInfo_FillCompletedAck(AVConn* /*conn*/, block_fifo_t* list, uint32_t frmNo, uint32_t now) {
    const st_VideoCompleted record{frmNo, now};
    block_t* block = qova_block_Alloc(&record, sizeof record, nullptr, 0);
    if (block == nullptr) {
        LOG_E("AVInfo_FillCompletedAck(.), malloc error\n");
        return;
    }
    block->i_frmNo = frmNo;
    while (qova_block_FifoCount(list) >= kMaxCompletions) qova_block_Release(qova_block_FifoGet(list));
    if (qova_block_FifoPut(list, block) == 0) qova_block_Release(block);
}

void _AVInfo_RemoveCompletedAck(block_fifo_t* list, uint32_t frmNo) {
    for (;;) {
        block_t* chain = qova_block_FifoGetByFrmNo(list, frmNo);
        if (chain == nullptr) return;
        freeChain(chain);
    }
}

void repeatCompletions(AVConn* conn, block_fifo_t* list, uint32_t now, uint32_t holdMs, uint8_t op,
                       uint32_t serial, uint32_t withinOf) {
    // Each record is taken from the front, sent when due, and put back at the end, once round.
    for (uint32_t n = qova_block_FifoCount(list); n > 0; --n) {
        block_t* block = qova_block_FifoGet(list);
        if (block == nullptr) return;
        st_VideoCompleted record{};
        std::memcpy(&record, block->p_buffer, std::min<size_t>(block->i_buffer, sizeof record));
        const bool due =
            static_cast<uint16_t>(now - record.sendTimeMs) >= holdMs &&
            (withinOf == kNoCompletionsWithin || __av_diff(record.nFrmNo, withinOf) <= kCompletionsAhead);
        bool failed = false;
        if (due) {
            record.sendTimeMs = now;
            std::memcpy(block->p_buffer, &record, sizeof record);
            AVPacketHead head = frameHead(op, kAvHeadControl);
            head.nSerialNo = serial;
            failed = writeFrameRecord(conn, head, record) < 0;
        }
        if (qova_block_FifoPut(list, block) == 0) qova_block_Release(block);
        if (failed) return;
    }
}

}  // namespace pelx::av::frame
