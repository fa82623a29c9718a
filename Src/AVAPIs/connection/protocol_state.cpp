// The protocol state of one start: made when the start begins, released when the connection stops or its
// start fails. The starting or stopping thread, under the connection lock, once no other thread of the
// connection runs.
#include <memory>
#include <utility>

#include "connection/av_conn.h"
#include "qova_log.h"
#include "send/send_engine.h"

namespace {

constexpr pelx::LogSource kLog{MODULE_AV, "AV"};

struct PacketFifoSlot {
    packet_fifo_t* AVInfo_t::*fifo;
    PacketTreeType kind;
};

struct BlockFifoSlot {
    block_fifo_t* AVInfo_t::*fifo;
    PacketTreeType kind;
};

// Every queue of a start, with its kind. The packet protocol's are made on the frame protocol too, since
// a start does not know which protocol the login will agree on.
constexpr PacketFifoSlot kPacketFifos[] = {
    {&AVInfo_t::m_pSBlockFIFOIOFrame, PACKET_BINARY_TREE},
    {&AVInfo_t::m_pSBlockFIFOAVFrame, PACKET_LIST_TREE},
    {&AVInfo_t::m_pSBlockFIFOIONonAcked, PACKET_LIST_TREE},
    {&AVInfo_t::m_pSBlockFIFOIOResend, PACKET_LIST_TREE},
    {&AVInfo_t::m_pSBlockFIFOStaticticLoginAck, PACKET_LIST_TREE},
    {&AVInfo_t::m_pCBlockFIFOIOFrame, PACKET_BINARY_TREE},
    {&AVInfo_t::m_pCBlockFIFORecvIOFrame, PACKET_LIST_TREE},
    {&AVInfo_t::m_pCBlockFIFOAVFrame, PACKET_BINARY_TREE},
    {&AVInfo_t::m_pCBlockFIFOLostPacket, PACKET_LIST_TREE},
    {&AVInfo_t::m_pCBlockFIFONewRecv, PACKET_LIST_TREE},
    {&AVInfo_t::m_pCBlockFIFORecvVFrame, PACKET_BINARY_TREE},
    {&AVInfo_t::m_pCBlockFIFORecvAFrame, PACKET_BINARY_TREE},
    {&AVInfo_t::m_pFECDataBlockFIFO, PACKET_BINARY_TREE},
    {&AVInfo_t::m_pFECRedundBlockFIFO, PACKET_BINARY_TREE},
    {&AVInfo_t::m_pSBlockFIFORequestList, PACKET_LIST_TREE},
};

constexpr BlockFifoSlot kBlockFifos[] = {
    {&AVInfo_t::m_pBlockFIFO, PACKET_BINARY_TREE},
    {&AVInfo_t::m_pBlockFIFOioctrl, PACKET_LIST_TREE},
    {&AVInfo_t::m_pBlockFIFOResend, PACKET_BINARY_TREE},
    {&AVInfo_t::m_pBlockFIFOCompleted, PACKET_LIST_TREE},
    {&AVInfo_t::m_pBlockFIFOAudioCompleted, PACKET_LIST_TREE},
};

/// Frees what a start made; each part may be missing, as after a failed allocation.
void releaseParts(AVInfo_t& info) {
    for (const PacketFifoSlot& slot : kPacketFifos) {
        if (info.*slot.fifo != nullptr) qova_packet_FifoRelease(std::exchange(info.*slot.fifo, nullptr));
    }
    for (const BlockFifoSlot& slot : kBlockFifos) {
        if (info.*slot.fifo != nullptr) qova_block_FifoRelease(std::exchange(info.*slot.fifo, nullptr));
    }
    qova_platform_free(std::exchange(info.m_pViewAcc, nullptr));
    qova_platform_free(std::exchange(info.m_pViewPwd, nullptr));
    if (info.m_acked_packets != nullptr) {
        for (uint32_t i = 0; i < info.m_acked_packets_size; ++i) qova_packet_Release(info.m_acked_packets[i]);
        qova_platform_free(std::exchange(info.m_acked_packets, nullptr));
    }
    info.m_acked_packets_size = 0;
    if (info.m_bInfoReady) DeinitBBR(&info.m_bbr);
}

/// Every field back to its value before any start, but the protocol and the role.
void clearState(AVInfo_t& info) {
    const uint32_t protocol = info.m_bNewAVAPIProtocol;
    const int8_t role = info.m_SorC;
    std::destroy_at(&info);
    std::construct_at(&info);
    info.m_bNewAVAPIProtocol = protocol;
    info.m_SorC = role;
}

bool makeQueues(AVInfo_t& info) {
    bool made = true;
    for (const PacketFifoSlot& slot : kPacketFifos) {
        info.*slot.fifo = qova_packet_FifoNew(slot.kind);
        made = made && info.*slot.fifo != nullptr;
    }
    for (const BlockFifoSlot& slot : kBlockFifos) {
        info.*slot.fifo = qova_block_FifoNew(slot.kind);
        made = made && info.*slot.fifo != nullptr;
    }
    info.m_acked_packets = static_cast<packet_t**>(
        qova_platform_calloc(static_cast<int32_t>(pelx::av::kAckedPacketsMax), sizeof(packet_t*)));
    return made && info.m_acked_packets != nullptr;
}

}  // namespace

int32_t __initAVConnAVInfo(AVConn* conn) {
    AVInfo_t& info = conn->avInfo;
    if (info.m_bInfoReady) releaseParts(info);
    clearState(info);  // the defaults of the fields are the values of a new start
    info.m_sendWaiters = &conn->sendWaiters;

    info.m_bInfoReady = true;
    if (!makeQueues(info)) {
        LOG_E("no memory for the queues of a start");
        __unInitAVConnAVInfo(conn);
        return AV_ER_MEM_INSUFF;
    }
    info.m_acked_packets_max_size = pelx::av::kAckedPacketsMax;
    GetOpCodeSupportCurrent(&info.m_opMyAbility);
    GetOpCodeSupportVer1(&info.m_opRemoteAbility);
    InitBBR(&info.m_bbr);
    InitPacingSender(&info.m_sender);
    SetSendInferface(&info.m_sender, AVAPI_BBR_DoSend, conn);
    info.m_baseMs = qova_platform_GetTickCount();
    // The frame protocol's audio slots come with that protocol.
    return 0;
}

void pelx::av::waitInState(AVConn* conn, Event& event, uint32_t seen, Deadline deadline) {
    ++conn->callsInStateWaits;
    conn->avConnLock.unlock();
    event.waitForNotice(seen, deadline);
    // Out of the event before the lock is taken again, so that a release that holds the lock sees it.
    --conn->callsInStateWaits;
    conn->stateWaitsLeft.notify();
    conn->avConnLock.lock();
}

/// A released connection reads as stopped by the module to whoever still looks at it.
void pelx::av::raiseStopped(AVConn* conn) {
    AVInfo_t& info = conn->avInfo;
    if (isServerRole(conn)) {
        info.bForceExitServer = 1;
        info.force_stop_server |= AV_STOP_BY_SDK;
    } else {
        info.bForceExitClient = 1;
        info.force_stop_client |= AV_STOP_BY_SDK;
    }
}

void __unInitAVConnAVInfo(AVConn* conn) {
    AVInfo_t& info = conn->avInfo;
    if (info.m_bInfoReady) {
        // The state's events are made anew below: the calls that wait inside them leave first.
        info.m_ioFrameReady.notify();
        conn->sendWaiters.notify();
        conn->stateWaitsLeft.waitUntil(pelx::Deadline::never(),
                                       [conn] { return conn->callsInStateWaits.load() == 0; });
        releaseParts(info);
        clearState(info);
    }
    pelx::av::raiseStopped(conn);
}
