// What a P2P server does for a device that sleeps: it confirms the sleep, is kept reachable by the device's
// low-power module, tells clients that the device sleeps, and takes their requests to wake it.
#include <cstring>
#include <iostream>
#include <string_view>

#include "messages.h"
#include "server.h"
#include "wire/server_messages.h"

namespace standin {

void Server::putToSleep(const lab::Packet& packet, const Route& sender) {
    Device* device = find(packet);
    const auto request = packet.as<DEVICE_REGISTER_SLEEP>();
    if (device == nullptr ||
        (device->hasKey() && std::memcmp(request.Key, device->info.Key, PELX_AUTH_KEY_LENGTH) != 0)) {
        report("refused the sleep of", packet, sender);
        return;
    }
    device->asleep = true;
    device->sleepSerial = request.SerialNo;
    report("put to sleep", packet, sender, ", serial " + std::to_string(request.SerialNo));
    sender.send(makeAnswer(MSG_DEVICE_REGISTER_SLEEP_R, about<DEVICE_REGISTER_SLEEP_R>(packet)));
}

void Server::hearSleeper(const lab::Packet& packet, const Route& sender) {
    Device* device = find(packet);
    const auto alive = packet.as<SLEEPING_DEVICE>();
    if (device == nullptr || !device->asleep || alive.SerialNo != device->sleepSerial) {
        report("ignored a sleeper's packet for", packet, sender);
        return;
    }
    device->lastHeard = Clock::now();
    report("heard the low-power module of", packet, sender);
}

void Server::wake(const lab::Packet& packet, const Route& client) {
    const Device* device = find(packet);
    const auto request = packet.as<_PELX_WakeUp>();
    const bool pattern = std::string_view(request.szPattern, sizeof request.szPattern) ==
                         std::string_view(pelx::kWakeUpPattern, sizeof request.szPattern);
    report(pattern ? "asked to wake" : "refused a malformed wake-up of", packet, client,
           device != nullptr && device->asleep ? ", which sleeps" : "");
}

void Server::tellStatus(const lab::Packet& packet, const Route& client) {
    const Device* device = admit(packet, packet.as<CHECK_DEVICE_STATUS>().Key, client);
    if (device == nullptr) return;
    const CHECK_DEVICE_STATUS_R answer{
        .DeviceStatus = device->asleep ? pelx::kDeviceStatusUndecided : pelx::kDeviceStatusOnline,
        .LastLoginTime = device->loggedInAt};
    report("told the status of", packet, client);
    client.send(makeAnswer(MSG_CHECK_DEVICE_STATUS_R, about(packet, answer)));
}

bool Server::answerForSleeper(const lab::Packet& packet, const Device& device, const Route& client) const {
    if (!device.asleep) return false;
    // A precheck that names the key is how a connect asks for a sleeping device to be woken.
    if (packet.header.Type == MSG_P2P_PRECHECK2) report("asked to wake", packet, client, " by a precheck");
    client.send(makeAnswer(MSG_DEVICE_IS_SLEEP, about<DEVICE_CURRENT_STATUS>(packet)));
    return true;
}

}  // namespace standin
