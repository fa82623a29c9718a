#include "relay.h"

#include <iostream>

#include "messages.h"
#include "wire/relay_messages.h"

namespace standin {
namespace {

/// The answer that each form of the request gets.
MessageType answerTypeOf(uint16_t requestType) {
    switch (requestType) {
        case MSG_RLY_REQUEST3:
            return MSG_RLY_REQUEST_R2;
        case MSG_RLY_REQUEST4:
            return MSG_RLY_REQUEST4_R;
        default:
            return MSG_RLY_REQUEST_R;
    }
}

/// What the relay sends on for what it receives, and to which side.
struct Retyping {
    MessageType from;
    MessageType to;
    bool toDevice;
};

constexpr Retyping kRetypings[] = {
    {MSG_RLY_PACKET_C2S, MSG_RLY_PACKET_S2D, true}, {MSG_RLY_PACKET_D2S, MSG_RLY_PACKET_S2C, false},
    {MSG_RLY_ALIVE_C2S, MSG_RLY_ALIVE_S2D, true},   {MSG_RLY_ALIVE_D2S, MSG_RLY_ALIVE_S2C, false},
    {MSG_RLY_CLOSE_C2S, MSG_RLY_CLOSE_S2D, true},   {MSG_RLY_CLOSE_D2S, MSG_RLY_CLOSE_S2C, false},
};

bool sameEnd(const sockaddr_in& a, const sockaddr_in& b) {
    return a.sin_addr.s_addr == b.sin_addr.s_addr && a.sin_port == b.sin_port;
}

}  // namespace

void Relay::request(const lab::Packet& packet, const Route& client, const RelayTarget& device) {
    const auto request = packet.as<RLY_REQUEST4>();
    const bool byPort = packet.header.Type == MSG_RLY_REQUEST4;
    const uint64_t key = keyOf(request.ClientRandomID, request.PartialMACAddr);
    auto [found, isNew] = handshakes_.try_emplace(
        key, Handshake{client, device, answerTypeOf(packet.header.Type), uidOf(packet),
                       request.ClientRandomID, request.PartialMACAddr});
    Handshake& handshake = found->second;
    // A repeat may come by another way than the first, over TCP once UDP failed: the answer goes back by it.
    handshake.client = client;
    if (!isNew && handshake.deviceResult) {
        answerClient(handshake);
        return;
    }
    const RLY_KNOCK3 knock = about(packet, RLY_KNOCK3{.ClientRandomID = request.ClientRandomID,
                                                      .PartialMACAddr = request.PartialMACAddr,
                                                      .PELXPort = request.PELXPort});
    const std::string body = lab::toBytes(knock);
    device.route.send(byPort ? makeAnswer(MSG_RLY_KNOCK_BY_PORT, body)
                             : makeAnswer(MSG_RLY_KNOCK, body.substr(0, sizeof(RLY_KNOCK2))));
}

void Relay::knockAnswered(const lab::Packet& packet) {
    if (packet.body.size() < sizeof(RLY_KNOCK_R2)) return;
    const auto answer = packet.as<RLY_KNOCK_R2>();
    const auto found = handshakes_.find(keyOf(answer.ClientRandomID, answer.PartialMACAddr));
    if (found == handshakes_.end() || found->second.deviceResult) return;
    found->second.deviceResult = answer.Result;
    found->second.deviceProtocol = packet.header.Version;
    answerClient(found->second);
}

void Relay::answerClient(const Handshake& handshake) const {
    RLY_REQUEST_R2 answer{.Result = *handshake.deviceResult,
                          .ClientRandomID = handshake.randomId,
                          .PartialMACAddr = handshake.partialMac};
    handshake.uid.copy(answer.UID, sizeof answer.UID);
    handshake.client.send(makeAnswer(handshake.answerType, answer));
}

void Relay::informationRequested(const lab::Packet& packet, const Route& client) {
    if (packet.body.size() < sizeof(RLY_SESSION_INFO_REQ3)) return;
    const auto request = packet.as<RLY_SESSION_INFO_REQ3>();
    const auto found = handshakes_.find(keyOf(request.ClientRandomID, request.PartialMACAddr));
    // Only the server that the client has chosen relays; the others have nothing to add.
    if (found == handshakes_.end() || found->second.deviceResult != pelx::kRelayReady || request.Flag != 1)
        return;
    Handshake& handshake = found->second;
    handshake.client = client;
    inform(handshake, packet);
}

void Relay::inform(Handshake& handshake, const lab::Packet& request) {
    const auto asked = request.as<RLY_SESSION_INFO_REQ3>();
    if (handshake.sid == 0) {
        handshake.sid = ++lastSid_ != 0 ? lastSid_ : ++lastSid_;
        bridges_.insert_or_assign(handshake.sid, Bridge{handshake.client, handshake.device.route});
        std::cout << "relays " + handshake.uid + " as session " + std::to_string(handshake.sid) + '\n'
                  << std::flush;
    }
    RLY_SESSION_INFO3 info{.SID = handshake.sid,
                           .ClientAddr = handshake.client.remote(),
                           .DeviceAddr = handshake.device.route.remote(),
                           .ClientRandomID = handshake.randomId,
                           .PartialMACAddr = handshake.partialMac,
                           .ClientPELXVersion = asked.PELXVersion,
                           .DevicePELXVersion = handshake.device.version,
                           .ClientProtocolVersion = asked.PELXProtocolVersion,
                           .DeviceProtocolVersion = handshake.deviceProtocol,
                           .ClientNAT = asked.ClientNAT,
                           .DeviceNAT = handshake.device.nat};
    handshake.uid.copy(info.UID, sizeof info.UID);
    const lab::Packet packet = makeAnswer(MSG_RLY_SESSION_INFO, info);
    handshake.device.route.send(packet);
    handshake.client.send(packet);
}

bool Relay::forward(const lab::Packet& packet, const Route& sender) {
    const auto retyping = std::find_if(std::begin(kRetypings), std::end(kRetypings),
                                       [&](const Retyping& one) { return one.from == packet.header.Type; });
    if (retyping == std::end(kRetypings)) return false;
    const auto found = bridges_.find(packet.header.RLYSessionID);
    if (found == bridges_.end()) return true;
    Bridge& bridge = found->second;
    // Only the session's own ends may speak in it.
    const Route& expected = retyping->toDevice ? bridge.client : bridge.device;
    if (expected.isTcp() != sender.isTcp() || !sameEnd(expected.remote(), sender.remote())) return true;

    lab::Packet onward = packet;
    onward.header.Type = retyping->to;
    (retyping->toDevice ? bridge.device : bridge.client).send(onward);
    return true;
}

}  // namespace standin
