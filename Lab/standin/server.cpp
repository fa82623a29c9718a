#include "server.h"

#include <algorithm>
#include <cstring>
#include <iostream>

#include "messages.h"
#include "wire/knock_messages.h"
#include "wire/relay_messages.h"
#include "wire/server_messages.h"

namespace standin {
namespace {

using namespace std::chrono_literals;

/// The hello's CorD of a device; a client's is 0.
constexpr int8_t kHelloFromDevice = 1;

/// Three of a device's register-alive periods.
constexpr auto kSilenceUntilOffline = 120s;

/// What a client that must name a key gives for a device that has none.
constexpr char kNoKey[] = "58214763";

std::optional<DEVICE_REGISTER_INFO> readRegisterInfo(const lab::Packet& packet) {
    pelx::ByteReader reader(pelx::bytesAt(packet.body.data(), packet.body.size()));
    for (uint32_t left = reader.read<DEVICE_REGISTER>().QDUNum; left > 0 && reader.ok(); --left) {
        const auto unit = reader.read<QovaDataUnit_s>();
        pelx::ByteReader data(reader.take(unit.DataSize));
        const auto info = data.read<DEVICE_REGISTER_INFO>();
        if (unit.QDUType == QDU_DEVICE_REGISTER_INFO && data.ok()) return info;
    }
    return std::nullopt;
}

uint32_t wallSeconds() {
    return static_cast<uint32_t>(std::chrono::system_clock::to_time_t(std::chrono::system_clock::now()));
}

bool isRealKey(const char* key) {
    return PELXCheckAuthKeyIsValid(key) && std::memcmp(key, kNoKey, PELX_AUTH_KEY_LENGTH) != 0;
}

}  // namespace

void Server::handle(const lab::Packet& packet, const Route& sender) {
    static constexpr struct {
        MessageType type;
        size_t shortest;
        void (Server::*serve)(const lab::Packet&, const Route&);
    } kRequests[] = {
        {MSG_HELLO1, sizeof(HELLO2_REQUEST), &Server::greet},
        {MSG_DEVICE_REGISTER, sizeof(DEVICE_REGISTER), &Server::registerDevice},
        {MSG_DEVICE_REGISTER_ALIVE, sizeof(DEVICE_REGISTER_ALIVE), &Server::keepRegistered},
        {MSG_P2P_PRECHECK1, sizeof(P2P_PRECHECK1), &Server::precheck},
        {MSG_P2P_PRECHECK2, sizeof(P2P_PRECHECK2), &Server::precheck},
        {MSG_P2P_REQUEST, sizeof(P2P_REQUEST2), &Server::introduce},
        {MSG_DEVICE_REGISTER_SLEEP, sizeof(DEVICE_REGISTER_SLEEP), &Server::putToSleep},
        {MSG_SLEEPING_DEVICE, sizeof(SLEEPING_DEVICE), &Server::hearSleeper},
        {MSG_SLEEPING_DEVICE3, sizeof(SLEEPING_DEVICE), &Server::hearSleeper},
        {MSG_WAKEUP_DEVICE, sizeof(_PELX_WakeUp), &Server::wake},
        {MSG_CHECK_DEVICE_STATUS, sizeof(CHECK_DEVICE_STATUS), &Server::tellStatus},
        // Only requests that name the client's random ID: the relay tells sessions apart by it.
        {MSG_RLY_REQUEST, sizeof(RLY_REQUEST2), &Server::relayRequest},
        {MSG_RLY_REQUEST3, sizeof(RLY_REQUEST3), &Server::relayRequest},
        {MSG_RLY_REQUEST4, sizeof(RLY_REQUEST4), &Server::relayRequest},
        {MSG_RLY_KNOCK_R, sizeof(RLY_KNOCK_R2), &Server::relayKnockAnswer},
        {MSG_RLY_KNOCK_R_BY_PORT, sizeof(RLY_KNOCK_R2), &Server::relayKnockAnswer},
        {MSG_RLY_SESSION_INFO_REQUEST, sizeof(RLY_SESSION_INFO_REQ3), &Server::relayInformation},
    };
    if (relay_.forward(packet, sender)) return;
    for (const auto& request : kRequests) {
        if (request.type == packet.header.Type && packet.body.size() >= request.shortest) {
            (this->*request.serve)(packet, sender);
        }
    }
}

void Server::greet(const lab::Packet& packet, const Route& sender) {
    const auto hello = packet.as<HELLO2_REQUEST>();
    if (hello.CorD == kHelloFromDevice) {
        std::cout << "greeted by a device at " + address_ + (sender.isTcp() ? " over TCP" : " over UDP") +
                         '\n'
                  << std::flush;
    }
    const HELLO2_R answer{sender.remote(), hello.SerialNo, hello.InstanceID};
    // Only a NAT that ignores the sender's port lets this in. Another server's address would not do, since
    // the node greets that too. It goes first, so that the node knows its type before it acts on the answer.
    if (!sender.isTcp()) Route(otherPort_, sender.remote()).send(makeAnswer(MSG_HELLO1_R_OTHER, answer));
    lab::Packet greeting = makeAnswer(MSG_HELLO1_R, answer);
    greeting.header.Version = protocolVersion_;
    sender.send(greeting);
}

void Server::registerDevice(const lab::Packet& packet, const Route& sender) {
    const std::optional<DEVICE_REGISTER_INFO> info = readRegisterInfo(packet);
    if (!info) return;
    devices_.insert_or_assign(uidOf(packet),
                              Device{.route = sender, .info = *info, .loggedInAt = wallSeconds()});
    report("registered", packet, sender, ", NAT " + std::to_string(info->NAT));
    sender.send(
        makeAnswer(MSG_DEVICE_REGISTER_R, about(packet, DEVICE_REGISTER_R{.Timestamp = info->Timestamp})));
}

void Server::keepRegistered(const lab::Packet& packet, const Route& sender) {
    const auto alive = packet.as<DEVICE_REGISTER_ALIVE>();
    Device* device = find(packet);
    if (device == nullptr || std::memcmp(alive.Key, device->info.Key, sizeof alive.Key) != 0) {
        report("asked for a register of", packet, sender);
        sender.send(makeAnswer(MSG_NOTIFY_DEVICE_REGISTER, about<NOTIFY_DEVICE_REGISTER>(packet)));
        return;
    }
    *device = {.route = sender, .info = device->info, .loggedInAt = device->loggedInAt};
    const DEVICE_REGISTER_ALIVE_R answer{.WanAddr = sender.remote(), .Timestamp = alive.Timestamp};
    sender.send(makeAnswer(MSG_DEVICE_REGISTER_ALIVE_R, about(packet, answer)));
}

void Server::precheck(const lab::Packet& packet, const Route& client) {
    const Device* device = admit(packet, packet.as<P2P_PRECHECK2>().Key, client);
    if (device == nullptr || answerForSleeper(packet, *device, client)) return;

    const P2P_PRECHECK2_EX_R answer{
        .LastLogin = static_cast<uint32_t>((Clock::now() - device->lastHeard) / 1s),
        .NAT = device->info.NAT,
        .PELXVersion = device->info.PELXVersion,
        .IsDeviceUseAuthKey = device->hasKey()};
    const std::string body = lab::toBytes(about(packet, answer));
    client.send(packet.header.Type == MSG_P2P_PRECHECK1
                    ? makeAnswer(MSG_P2P_PRECHECK1_R, body.substr(0, sizeof(P2P_PRECHECK1_R)))
                    : makeAnswer(MSG_P2P_PRECHECK2_EX_R, body));
}

void Server::introduce(const lab::Packet& packet, const Route& client) {
    const auto request = packet.as<P2P_REQUEST3>();
    const Device* device = admit(packet, request.Key, client);
    if (device == nullptr || answerForSleeper(packet, *device, client)) return;

    PUNCH3_TO toDevice = about(packet, PUNCH3_TO{.ClientRandomID = request.ClientRandomID,
                                                 .PartialMACAddr = request.PartialMACAddr,
                                                 .ClientNAT = request.ClientNAT,
                                                 .DeviceNAT = device->info.NAT});
    PUNCH3_TO toClient = toDevice;
    toDevice.WanAddr = client.remote();
    std::copy_n(request.LanAddr, pelx::kMaxLanAddresses, toDevice.LanAddr);
    toClient.WanAddr = device->route.remote();
    toClient.LanAddr[0] = device->info.LanAddr;
    toClient.LanAddr[0].sin_family = AF_INET;

    report("introduced a client to", packet, client);
    device->route.send(makeAnswer(MSG_P2P_PUNCH_TO, toDevice));
    client.send(makeAnswer(MSG_P2P_PUNCH_TO, toClient));
}

void Server::relayRequest(const lab::Packet& packet, const Route& client) {
    if (!relays_) return;
    const Device* device = admit(packet, packet.as<RLY_REQUEST4>().Key, client);
    if (device == nullptr) return;
    relay_.request(packet, client, {device->route, device->info.PELXVersion, device->info.NAT});
}

void Server::relayKnockAnswer(const lab::Packet& packet, const Route& /*device*/) {
    relay_.knockAnswered(packet);
}

void Server::relayInformation(const lab::Packet& packet, const Route& client) {
    relay_.informationRequested(packet, client);
}

Server::Device* Server::find(const lab::Packet& packet) {
    const auto found = devices_.find(uidOf(packet));
    if (found == devices_.end()) return nullptr;
    Device& device = found->second;
    return device.route.isOpen() && Clock::now() - device.lastHeard < kSilenceUntilOffline ? &device
                                                                                           : nullptr;
}

const Server::Device* Server::admit(const lab::Packet& packet, const char* key, const Route& client) {
    const Device* device = find(packet);
    if (device == nullptr) {
        client.send(makeAnswer(MSG_DEVICE_NOT_LOGIN, about<DEVICE_NOT_LOGIN>(packet)));
        return nullptr;
    }
    if (device->hasKey() ? std::memcmp(key, device->info.Key, PELX_AUTH_KEY_LENGTH) == 0 : !isRealKey(key)) {
        return device;
    }
    report("refused a key for", packet, client);
    const AUTHORIZATION_FAILED refusal{.Result = device->hasKey() ? pelx::kAuthorizationWrongKey
                                                                  : pelx::kAuthorizationDisabled};
    client.send(makeAnswer(MSG_AUTHORIZATION_FAILED, about(packet, refusal)));
    return nullptr;
}

void Server::report(const std::string& event, const lab::Packet& packet, const Route& sender,
                    const std::string& detail) const {
    const std::string uid = uidOf(packet);
    std::cout << event + ' ' + (IsUIDFormatValid(uid.c_str()) ? uid : "a malformed UID") + " at " + address_ +
                     (sender.isTcp() ? " over TCP" : " over UDP") + detail + '\n'
              << std::flush;
}

}  // namespace standin
