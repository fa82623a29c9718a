#include "session/read_queue.h"

#include "allocation.h"
#include "core/core_log.h"

using namespace pelx;

namespace {

/// Channels that share an event only wake each other's readers for nothing. The stride is odd, so that
/// the same channel of different sessions falls on different events.
constexpr uint32_t kEventCount = 256;
constexpr uint32_t kEventStride = PELX_MAX_CHANNELS + 5;

Event channelEvents[kEventCount];

st_ReadBuf_Node* ___ReadBuf_Node_New(Bytes data, uint16_t packetCount, PELXDataType type) {
    void* memory = allocate(sizeof(st_ReadBuf_Node) + data.size());
    if (memory == nullptr) {
        LOG_E("*** ___ReadBuf_Node_New malloc err");
        return nullptr;
    }
    auto* node =
        new (memory) st_ReadBuf_Node{{static_cast<uint16_t>(data.size()), packetCount, type}, nullptr};
    copyBytes(mutableBytesAt(node + 1, data.size()), data);
    return node;
}

void __ReadBufList_Add_Node(st_ReadBuf_List& queue, st_ReadBuf_Node* node) {
    (queue.Head == nullptr ? queue.Head : queue.Tail->next) = node;
    queue.Tail = node;
    ++queue.Count;
}

void __ReadBufList_Destroy(st_ReadBuf_List& queue) {
    while (st_ReadBuf_Node* node = __Check_ReadBuf(queue)) ___ReadBufNode_Free(node);
}

}  // namespace

Queueing __Fill_ReadBuf(SESSION_INFO& session, Bytes data, uint16_t packetCount, uint8_t ChID,
                        PELXDataType type) {
    // Even a datagram that we drop proves that the peer lives.
    session.AliveTimeoutCnt = 0;

    Channel& channel = session.channels[ChID];
    if (!channel.ChON_OFF) return Queueing::kChannelOff;
    if (session.hasEnded()) return Queueing::kSessionEnded;
    if (channel.ReadBufList.Count >= kReadQueueDatagrams) return Queueing::kQueueFull;
    st_ReadBuf_Node* node = ___ReadBuf_Node_New(data, packetCount, type);
    if (node == nullptr) return Queueing::kNoMemory;
    __ReadBufList_Add_Node(channel.ReadBufList, node);
    countReceived(channel);
    return Queueing::kQueued;
}

st_ReadBuf_Node* __Check_ReadBuf(st_ReadBuf_List& queue) {
    st_ReadBuf_Node* node = queue.Head;
    if (node == nullptr) return nullptr;
    queue.Head = node->next;
    if (queue.Head == nullptr) queue.Tail = nullptr;
    --queue.Count;
    return node;
}

void ___ReadBufNode_Free(st_ReadBuf_Node* node) {
    qova_platform_free(node);
}

void _ReleaseSessionReadBuf(SESSION_INFO& session) {
    for (Channel& channel : session.channels) releaseChannelReadBuf(channel);
}

void pelx::releaseChannelReadBuf(Channel& channel) {
    __ReadBufList_Destroy(channel.ReadBufList);
}

Event& pelx::channelEvent(int32_t sid, uint8_t channel) {
    return channelEvents[(static_cast<uint32_t>(sid) * kEventStride + channel) % kEventCount];
}

void pelx::wakeReaders(int32_t sid) {
    for (uint8_t channel = 0; channel < PELX_MAX_CHANNELS; ++channel) channelEvent(sid, channel).notify();
}
