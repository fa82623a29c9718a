// The ways of carrying datagrams between the two sides, behind one interface, so that the library and its
// peers are measured by the very same code.
#pragma once

#include <netinet/in.h>

#include <memory>
#include <span>

#include "harness.h"

namespace bench {

/// Each side has a host to itself, so both can use it.
inline constexpr uint16_t kPort = 40000;

sockaddr_in otherEnd(const Side& side);

/// Fills in the session that a handshake on the LAN would leave on this side, whose core runs: its SID.
int32_t joinSession(const Side& side);

/// How long a receive waits before it takes the other side to have finished.
inline constexpr std::chrono::milliseconds kSilence = 300ms;

class Pipe {
public:
    virtual ~Pipe() = default;

    virtual void send(std::span<const char> datagram) = 0;

    /// The datagram's size, or 0 after kSilence.
    virtual size_t receive(std::span<char> buffer) = 0;
};

/// Both sides call the same one, and it returns when both can send.
using OpenPipe = std::unique_ptr<Pipe> (*)(const Side& side);

/// Channel 0 of a session. The core runs, at its default log level, for as long as the pipe exists.
std::unique_ptr<Pipe> openSession(const Side& side);

std::unique_ptr<Pipe> openPlainUdp(const Side& side);

/// In SRT's default, live mode.
std::unique_ptr<Pipe> openSrt(const Side& side);

}  // namespace bench
