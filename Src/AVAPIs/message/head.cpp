#include "message/head.h"

#include <algorithm>
#include <bit>
#include <cstring>

namespace {

using namespace pelx::av;

constexpr uint32_t kNewCoreVersion = 0x03010900;
constexpr int32_t kNewProtocolVersion = 23;
constexpr uint16_t kNewHeadVersion = 10;

template <class Number>
void toOtherOrder(Number& number) {
    if constexpr (std::endian::native == std::endian::big) {
        uint8_t bytes[sizeof(Number)];
        std::memcpy(bytes, &number, sizeof(Number));
        std::reverse(std::begin(bytes), std::end(bytes));
        std::memcpy(&number, bytes, sizeof(Number));
    }
}

}  // namespace

AVPacketHead* assemblePackHead(AVPacketHead* head, int32_t opCode, int32_t type, uint16_t version) {
    if (head == nullptr) return nullptr;
    *head = AVPacketHead{};
    head->type = static_cast<uint8_t>(type);
    head->opCode = static_cast<uint8_t>(opCode);
    head->ver = version;
    return head;
}

void AVPacket_Header_Swap(AVPacketHead* head) {
    if (head == nullptr) return;
    toOtherOrder(head->ver);
    toOtherOrder(head->frmNo);
    toOtherOrder(head->frmSize);
    toOtherOrder(head->packNoInFrm);
    toOtherOrder(head->frmInfoSize);
    toOtherOrder(head->payLoad);
    toOtherOrder(head->nSerialNo);
}

namespace pelx::av {

bool readPacketHead(ByteReader& reader, AVPacketHead& head) {
    head = reader.read<AVPacketHead>();
    return reader.ok();
}

HeadRoute routeDatagram(Bytes datagram, const HeadContext& context, uint16_t& remoteVersion) {
    if (datagram.size() < kMinAvDatagram) return HeadRoute::drop;
    const uint8_t type = datagram[0];
    const uint8_t op = datagram[1];
    uint16_t version = 0;
    std::memcpy(&version, datagram.data() + 2, sizeof(version));
    remoteVersion = version;

    const bool newSession = context.peerCoreVersion >= kNewCoreVersion &&
                            context.peerProtocolVersion >= kNewProtocolVersion && version >= kNewHeadVersion;
    if (newSession || context.packetProtocol) return HeadRoute::packetEngine;
    if (type == kAvHeadControl) {
        const bool packetAnswer = !context.server && op == OPCODE_AV_LOGIN_1_RESP;
        const bool packetLogin = context.server && context.takesPacketLogins &&
                                 version >= kPacketLoginVersion &&
                                 (op == OPCODE_AV_LOGIN || op == OPCODE_AV_LOGIN_1);
        if (packetAnswer || packetLogin) return HeadRoute::packetEngine;
        return HeadRoute::frameControl;
    }
    if (context.server) return HeadRoute::drop;
    return type == kAvHeadData ? HeadRoute::frameData : HeadRoute::unknownType;
}

}  // namespace pelx::av
