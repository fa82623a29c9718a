// A P2P server's relay: it knocks at the device for a client that asks for a relay, tells the client when
// the device has answered, hands both their session's information, and then carries the session's
// messages between them. Either side may be reached over UDP or over a TCP stream.
#pragma once

#include <cstdint>
#include <map>
#include <optional>

#include "switchboard.h"
#include "wire/device_messages.h"

namespace standin {

/// What the relay knows of the device that a client asks for.
struct RelayTarget {
    Route route;
    uint32_t version;
    uint32_t nat;
};

class Relay {
public:
    /// A client asks for a relay to the device: the device is knocked at, and the client hears from us once
    /// the device has answered.
    void request(const lab::Packet& packet, const Route& client, const RelayTarget& device);

    /// The device's answer to a knock.
    void knockAnswered(const lab::Packet& packet);

    /// The client that was told "ready" asks for the information, which goes to the device first.
    void informationRequested(const lab::Packet& packet, const Route& client);

    /// A relayed message from either side, retyped for the other. False for no message of a session that
    /// this relay carries.
    bool forward(const lab::Packet& packet, const Route& sender);

private:
    struct Handshake {
        Route client;
        RelayTarget device;
        MessageType answerType;
        std::string uid;
        uint32_t randomId;
        uint32_t partialMac;
        std::optional<int32_t> deviceResult;
        uint8_t deviceProtocol = 0;
        uint16_t sid = 0;  ///< Given with the information.
    };

    struct Bridge {
        Route client;
        Route device;
    };

    static uint64_t keyOf(uint32_t randomId, uint32_t partialMac) {
        return uint64_t{partialMac} << 32 | randomId;
    }

    void answerClient(const Handshake& handshake) const;
    void inform(Handshake& handshake, const lab::Packet& request);

    std::map<uint64_t, Handshake> handshakes_;
    std::map<uint16_t, Bridge> bridges_;
    uint16_t lastSid_ = 0;
};

}  // namespace standin
