#include "Support/end_to_end.h"

#include <sys/socket.h>

#include <cstdlib>
#include <set>

#include "Support/wall_clock.h"

namespace test {
namespace {

constexpr uint32_t kListenMs = 10;

/// Whether the session goes on.
bool echoWaiting(int32_t sid) {
    char datagram[PELX_MAX_PACKET_SIZE];
    int32_t size = 0;
    while ((size = PELX_Session_Read(sid, datagram, sizeof datagram, 0, 0)) > 0) {
        PELX_Session_Write(sid, datagram, size, 0);
    }
    if (size == 0 || size == PELX_ER_TIMEOUT) return true;
    PELX_Session_Close(sid);
    return false;
}

/// Whether the parent has ended the conversation, rather than sent something.
bool ended(const lab::Channel& parent) {
    char next = 0;
    return recv(parent.descriptor(), &next, 1, MSG_PEEK | MSG_DONTWAIT) <= 0;
}

/// Serves the parent's orders between turns of the echo.
void serveUntilEnd(lab::Channel& parent) {
    std::set<int32_t> sessions;
    for (;;) {
        if (parent.ready()) {
            if (ended(parent)) return;
            test::passTime(std::chrono::milliseconds(parent.receive<int64_t>()));
            parent.send(true);
        }
        const int32_t sid = PELX_Listen(kListenMs);
        if (sid >= 0) sessions.insert(sid);
        // A full device's listen does not wait.
        if (sid == PELX_ER_EXCEED_MAX_SESSION) std::this_thread::sleep_for(1ms * kListenMs);
        std::erase_if(sessions, [](int32_t session) { return !echoWaiting(session); });
    }
}

}  // namespace

EchoDevice::EchoDevice(const lab::Host& host, const Start& start)
    : Peer(host, [&](lab::Channel& parent) {
          const lab::Core core;
          start();
          parent.meet("online");
          serveUntilEnd(parent);
      }) {
    meet("online");
}

void EchoDevice::passTime(std::chrono::milliseconds by) {
    send(static_cast<int64_t>(by.count()));
    receive<bool>();
}

std::string readText(int32_t sid, uint8_t channel) {
    char text[PELX_MAX_PACKET_SIZE];
    const int32_t size = PELX_Session_Read(sid, text, sizeof text, kPatience.count(), channel);
    return size >= 0 ? std::string(text, size) : "error " + std::to_string(size);
}

int32_t writeText(int32_t sid, std::string_view text, uint8_t channel) {
    return PELX_Session_Write(sid, text.data(), static_cast<int32_t>(text.size()), channel);
}

bool echoes(int32_t sid) {
    const std::string text = "hello from " + std::to_string(sid);
    // The first datagram can overtake the end of the handshake, and be lost.
    return eventually([&] { return writeText(sid, text) < 0 || PELX_Session_Has_Data(sid, 0, 200) > 0; }) &&
           readText(sid) == text;
}

std::string fullDatagram(int number) {
    std::string datagram = std::to_string(number) + ':';
    datagram.resize(PELX_MAX_PACKET_SIZE, static_cast<char>('a' + number % 26));
    return datagram;
}

bool echoNext(int32_t sid, int& number, std::chrono::milliseconds patience) {
    const std::string datagram = fullDatagram(++number);
    if (writeText(sid, datagram) != PELX_MAX_PACKET_SIZE) return false;
    char echo[PELX_MAX_PACKET_SIZE];
    for (;;) {
        const int32_t size =
            PELX_Session_Read(sid, echo, sizeof echo, static_cast<uint32_t>(patience.count()), 0);
        if (size != PELX_MAX_PACKET_SIZE) return false;
        const std::string received(echo, size);
        if (received == datagram) return true;
        if (std::atoi(received.c_str()) >= number) return false;
    }
}

}  // namespace test
