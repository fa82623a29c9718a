// One P2P server: it keeps the devices that registered with it, introduces clients to them, tells their
// status, and keeps those that sleep (sleepers.cpp). Servers share nothing, so a device that is logged in
// over TCP is known to just one.
#pragma once

#include <chrono>
#include <map>
#include <string>

#include "relay.h"
#include "switchboard.h"
#include "wire/device_messages.h"

namespace standin {

class Server {
public:
    /// A protocol version below that of the library makes an older server of it; one without relays leaves
    /// relay requests unanswered.
    Server(const std::string& address, uint8_t protocolVersion, bool relays)
        : address_(address), protocolVersion_(protocolVersion), otherPort_({address, 0}), relays_(relays) {}

    void handle(const lab::Packet& packet, const Route& sender);

private:
    using Clock = std::chrono::steady_clock;

    struct Device {
        Route route;
        DEVICE_REGISTER_INFO info;
        Clock::time_point lastHeard = Clock::now();
        /// In seconds of the wall clock, as the device's status tells it.
        uint32_t loggedInAt = 0;
        /// Since it said so, until it registers again; its low-power module keeps it reachable.
        bool asleep = false;
        uint32_t sleepSerial = 0;

        bool hasKey() const { return info.Key[0] != '\0'; }
    };

    void greet(const lab::Packet& packet, const Route& sender);
    void registerDevice(const lab::Packet& packet, const Route& sender);
    void keepRegistered(const lab::Packet& packet, const Route& sender);
    void precheck(const lab::Packet& packet, const Route& client);
    void introduce(const lab::Packet& packet, const Route& client);
    void putToSleep(const lab::Packet& packet, const Route& sender);
    void hearSleeper(const lab::Packet& packet, const Route& sender);
    void wake(const lab::Packet& packet, const Route& client);
    void tellStatus(const lab::Packet& packet, const Route& client);

    /// Answers a client that wants a sleeping device; true when it did.
    bool answerForSleeper(const lab::Packet& packet, const Device& device, const Route& client) const;

    void relayRequest(const lab::Packet& packet, const Route& client);
    void relayKnockAnswer(const lab::Packet& packet, const Route& device);
    void relayInformation(const lab::Packet& packet, const Route& client);

    /// The device that the packet is about, while it can be reached.
    Device* find(const lab::Packet& packet);

    /// The same, if the key opens it. Otherwise the client is told why not.
    const Device* admit(const lab::Packet& packet, const char* key, const Route& client);

    void report(const std::string& event, const lab::Packet& packet, const Route& sender,
                const std::string& detail = "") const;

    std::string address_;
    uint8_t protocolVersion_;
    lab::UdpSocket otherPort_;
    std::map<std::string, Device> devices_;
    bool relays_;
    Relay relay_;
};

}  // namespace standin
