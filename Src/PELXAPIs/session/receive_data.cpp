// A channel's datagram as it arrives, on the receive thread: into its queue, or to its callback.
#include "core/core_log.h"
#include "session/channel_callbacks.h"
#include "session/packet_session.h"
#include "session/read_queue.h"
#include "session/session_messages.h"
#include "session/session_send.h"

using namespace pelx;

namespace {

struct DataMessage {
    const char* name;
    Sender sender;
};

struct Datagram {
    LongId longId;
    Bytes data;
};

/// What is left to do once the session lock is released.
struct Delivery {
    int32_t sid = -1;
    bool wakeReader = false;
    pelxRcvFn callback = nullptr;
    int32_t status = PELX_ER_NoERROR;
};

std::optional<Datagram> parseDatagram(const Received& packet, Sender sender) {
    if ((packet.header.Flag2 & kFlag2Reliable) != 0) {
        const logLevel_t level = sender == Sender::kDevice ? LEVEL_DEBUG : LEVEL_WARNING;
        LOG_AT(level, "  [_PELX_thread_UDPrecv] Reliable packet, not support!");
        return std::nullopt;
    }
    if ((packet.header.Flag2 & kFlag2LongRandomId) == 0) return Datagram{std::nullopt, packet.body};

    const auto prefix = packet.as<DATA_PACKET_HEADER>();
    if (prefix.Length < sizeof prefix || prefix.Length > packet.body.size()) {
        LOG_NOT_ENOUGH_CONTENT();
        return std::nullopt;
    }
    return Datagram{longRandomId(prefix), packet.body.subspan(prefix.Length)};
}

/// Whether a reader may be asleep. None sleeps while the queue holds something.
bool enqueue(SESSION_INFO& session, const PELX_HEADER& header, Bytes data) {
    const bool wasEmpty = session.channels[header.ChID].ReadBufList.Head == nullptr;
    const auto type = static_cast<PELXDataType>(header.Reserved & kDataTypeMask);
    const Queueing result = __Fill_ReadBuf(session, data, header.PacketCount, header.ChID, type);
    if (result == Queueing::kChannelOff) LOG_E("  [_PELX_thread_UDPrecv] Channel not on[%d]", header.ChID);
    if (result == Queueing::kNoMemory)
        LOG_E("  [_PELX_thread_UDPrecv] Alloc Buf failed CHID[%d]", header.ChID);
    if (result == Queueing::kQueueFull)
        LOG_V("channel %d holds %u unread, dropped", header.ChID, kReadQueueDatagrams);
    return result == Queueing::kQueued && wasEmpty;
}

Delivery handToChannel(SESSION_INFO& session, const PELX_HEADER& header, Bytes data) {
    Channel& channel = session.channels[header.ChID];
    if (channel.pPelxRcvFn == nullptr) {
        return {.sid = session.nSIDMapped, .wakeReader = !data.empty() && enqueue(session, header, data)};
    }
    noteCallbackDelivery(channel);
    session.AliveTimeoutCnt = 0;
    return {.sid = session.nSIDMapped, .callback = channel.pPelxRcvFn, .status = statusOf(session.bFlag)};
}

Delivery handToSession(const Received& packet, const DataMessage& message, const Datagram& datagram) {
    const PacketSession found(packet, message.sender, datagram.longId, message.name);
    SESSION_INFO* session = found.get();
    if (session == nullptr) {
        if (message.sender != Sender::kDevice) LOG_NO_SUCH_SESSION();
        return {};
    }
    if (message.sender == Sender::kDevice) session->bGotResposeOfRemote = true;
    if (packet.header.ChID >= PELX_MAX_CHANNELS) {
        LOG_E("  [_PELX_thread_UDPrecv] %s Channel not on[%d]", message.name, packet.header.ChID);
        return {};
    }
    followPeer(*session, packet, message.sender);
    return handToChannel(*session, packet.header, datagram.data);
}

void receiveData(const Received& packet, const DataMessage& message) {
    const std::optional<Datagram> datagram = parseDatagram(packet, message.sender);
    if (!datagram || isLateForClosedSession(message.sender, datagram->longId)) return;

    const Delivery delivery = handToSession(packet, message, *datagram);
    const uint8_t channel = packet.header.ChID;
    if (delivery.wakeReader) channelEvent(delivery.sid, channel).notify();
    if (delivery.callback != nullptr) {
        // The bytes lie in the receive thread's own buffer, which nothing reads after this.
        char* data = const_cast<char*>(reinterpret_cast<const char*>(datagram->data.data()));
        delivery.callback(delivery.sid, channel, data, static_cast<int32_t>(datagram->data.size()),
                          delivery.status);
    }
}

}  // namespace

void PELX_Handler_MSG_P2P_PACKET_C2D(const Received& packet) {
    receiveData(packet, {"P2P_PACKET_C2D", Sender::kClient});
}

void PELX_Handler_MSG_P2P_PACKET_D2C(const Received& packet) {
    receiveData(packet, {"P2P_PACKET_D2C", Sender::kDevice});
}

void PELX_Handler_MSG_RLY_PACKET_S2D(const Received& packet) {
    receiveData(packet, {"RLY_PACKET_S2D", Sender::kRelay});
}

void PELX_Handler_MSG_RLY_PACKET_S2C(const Received& packet) {
    receiveData(packet, {"RLY_PACKET_S2C", Sender::kRelay});
}
