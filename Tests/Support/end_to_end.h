// Real devices and clients: see Lab/pair.h for two on a LAN, and Lab/world.h for the internet.
#pragma once

#include <string>

#include "Support/peer.h"
#include "Support/waiting.h"
#include "node.h"
#include "pair.h"
#include "world.h"

namespace test {

using Pair = lab::BasicPair<Peer>;

/// A device in a process of its own that is online, and echoes what its clients send on channel 0, by the
/// time that the constructor returns. Like any peer, it is made before this process starts the core.
class EchoDevice : public Peer {
public:
    /// Brings the device up once its core runs, such as `[] { lab::goOnLan(); }`.
    using Start = std::function<void()>;

    explicit EchoDevice(
        const lab::Host& host, const Start& start = [] { lab::goOnline(); });

    /// Sets the device's wall clock forward or back, and returns once it has.
    void passTime(std::chrono::milliseconds by);
};

/// The next datagram of the channel, or the error as "error -13".
std::string readText(int32_t sid, uint8_t channel = 0);

int32_t writeText(int32_t sid, std::string_view text, uint8_t channel = 0);

/// Whether an EchoDevice answers on this session.
[[nodiscard]] bool echoes(int32_t sid);

/// A datagram of the largest size that begins with its number.
std::string fullDatagram(int number);

/// Sends the next full datagram to an EchoDevice and waits for its echo, past late echoes of earlier ones.
/// False when it is lost.
bool echoNext(int32_t sid, int& number, std::chrono::milliseconds patience = kPatience);

}  // namespace test
