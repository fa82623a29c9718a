// The making and freeing of the receive queues of one protocol state. The starting or stopping thread,
// under the connection lock.
#include "receive/receive_state.h"

namespace pelx::av {

namespace {

// Names a queue by pointer to member, so that making and freeing walk the same table; a queue
// added to it is covered by both.
struct QueueSlot {
    packet_fifo_t* AvReceiveState::*slot;
    PacketTreeType kind;
};

// m_pCBlockFIFOLostPacket is left out since it is made and freed under its own lock.
constexpr QueueSlot kQueues[] = {
    {&AvReceiveState::m_pCBlockFIFOIOFrame, PACKET_BINARY_TREE},
    {&AvReceiveState::m_pCBlockFIFORecvIOFrame, PACKET_LIST_TREE},
    {&AvReceiveState::m_pCBlockFIFOAVFrame, PACKET_BINARY_TREE},
    {&AvReceiveState::m_pCBlockFIFONewRecv, PACKET_LIST_TREE},
    {&AvReceiveState::m_pCBlockFIFORecvVFrame, PACKET_BINARY_TREE},
    {&AvReceiveState::m_pCBlockFIFORecvAFrame, PACKET_BINARY_TREE},
};

}  // namespace

bool initReceiveState(AvReceiveState& state) {
    bool made = true;
    for (const QueueSlot& queue : kQueues) {
        packet_fifo_t*& fifo = state.*queue.slot;
        // Only an empty slot is filled, so a repeated call keeps the queues that exist and tries
        // again those that failed.
        if (fifo == nullptr) fifo = qova_packet_FifoNew(queue.kind);
        // A failure does not end the loop, and the queues already made stay in their slots after a
        // false result.
        made = made && fifo != nullptr;
    }
    const Lock lock(state.m_lostPacketQueueLock);
    if (state.m_pCBlockFIFOLostPacket == nullptr)
        state.m_pCBlockFIFOLostPacket = qova_packet_FifoNew(PACKET_LIST_TREE);
    return made && state.m_pCBlockFIFOLostPacket != nullptr;
}

void releaseReceiveState(AvReceiveState& state) {
    for (const QueueSlot& queue : kQueues) {
        packet_fifo_t*& fifo = state.*queue.slot;
        qova_packet_FifoRelease(fifo);
        // Nulled so that a later initReceiveState makes a new queue here instead of keeping the
        // freed one.
        fifo = nullptr;
    }
    {
        const Lock lock(state.m_lostPacketQueueLock);
        qova_packet_FifoRelease(state.m_pCBlockFIFOLostPacket);
        state.m_pCBlockFIFOLostPacket = nullptr;
    }
    for (AVFECDecodeGroup& group : state.m_fecGroups.groups)
        if (group.inUse) dropFecGroup(state.m_fecGroups, group.group);
}

}  // namespace pelx::av
