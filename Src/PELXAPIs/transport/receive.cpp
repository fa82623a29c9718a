#include "transport/receive.h"

#include "core/core_log.h"
#include "transport/dispatch.h"
#include "wire/scrambler.h"

using namespace pelx;

namespace {

static_assert(kMaxPacketBytes < MAX_BUFF_SIZE, "an unfinished packet must leave room for the next read");

struct Sender {
    TConnection* connection;
    const char* ip;
    uint16_t port;
    e_SockMode mode;
};

void dispatch(const PlainPacket& packet, const Sender& sender) {
    pelx_ip_addr source;
    if (pelx_netaddr_put_content(sender.ip, sender.port, &source) != 0) return;
    _PELX_Packet_Handler({packet.header, packet.body, source, sender.ip, sender.connection, sender.mode});
}

/// Takes a packet, or one byte of garbage, from the front of the stream. The number of bytes taken; 0 when
/// more must arrive first.
size_t takeFromStream(Bytes stream, const Sender& sender, int32_t& skipped) {
    BodyBuffer body;
    const PlainPacket packet = descramblePacket(stream, body);
    switch (packet.check) {
        case PacketCheck::kWhole:
            LOG_V("[%s] recieved size[%zu], packet size[%d], shift length[%d]", __func__, stream.size(),
                  packet.header.Length, skipped);
            dispatch(packet, sender);
            return packet.size();
        case PacketCheck::kWrongMagic:
            LOG_W("Magic number[0x%x] is not right, shift", packet.header.MagicWord);
            ++skipped;
            return 1;
        case PacketCheck::kTooLong:
            // The magic word may have been chance, with a real packet beginning in the very next byte.
            LOG_E("invalid PELX packet length[%d]", packet.header.Length);
            LOG_FAILED_CALL(-TERROR_UNKNOW);
            ++skipped;
            return 1;
        case PacketCheck::kShortHeader:
            LOG_V(
                "The recieved message size (%zu) is shorter then PELX header size. We need to keep getting "
                "messsage",
                stream.size());
            break;
        case PacketCheck::kShortBody:
            LOG_V("The recieved message size is shorter then packet size. We need to keep getting messsage");
            break;
    }
    return 0;
}

void keepForNextRead(TConnection* connection, int32_t bytesTaken) {
    terror_t result = conn::ignoreRecvBytes(connection, bytesTaken);
    if (result == 0) result = conn::keepRecvMessage(connection);
    if (result != 0) LOG_FAILED_CALL(result);
}

}  // namespace

void P2PConnectionRecvCallback(TConnection* pConn, const char* fromIPAddr, uint16_t fromPort, char* message,
                               int32_t msgSize, void* /*userData*/) {
    const Bytes datagram = bytesAt(message, std::max(msgSize, 0));
    BodyBuffer body;
    const PlainPacket packet = descramblePacket(datagram, body);
    if (packet.check == PacketCheck::kShortHeader) {
        LOG_W("P2PConnectionRecvCallback: Invalid packet, size smaller than header.");
    } else if (packet.check == PacketCheck::kWrongMagic) {
        LOG_W("P2PConnectionRecvCallback: Invalid packet, wrong magic word.");
    } else if (packet.check != PacketCheck::kWhole || packet.size() != datagram.size()) {
        LOG_E("invalid PELX packet length[%d], msgSize[%d]", packet.header.Length, msgSize);
    } else {
        dispatch(packet, {pConn, fromIPAddr, fromPort, UDP_V4});
    }
}

// Every read fills the connection's buffer as far as it can. Asking for just a header, and then for just its
// body, would cost two system calls a packet.
void P2PTCPConnectionRecvCallback(TConnection* pConn, const char* fromIPAddr, uint16_t fromPort,
                                  char* message, int32_t msgSize, void* /*userData*/) {
    LOG_V("%s is called", __func__);
    Bytes stream = bytesAt(message, std::max(msgSize, 0));
    int32_t skipped = 0;
    while (!stream.empty()) {
        const size_t taken = takeFromStream(stream, {pConn, fromIPAddr, fromPort, TCP_V4}, skipped);
        if (taken == 0) return keepForNextRead(pConn, msgSize - static_cast<int32_t>(stream.size()));
        stream = stream.subspan(taken);
    }
}
