// Reliable byte streams and their peers behind one interface, so that the library's stream and the others
// are measured by the very same code: the library's RDT, TCP with a named congestion control, SRT in file
// mode, ENet's reliable packets, and plain UDP datagrams for the ceiling of a link.
#pragma once

#include <memory>
#include <span>
#include <string>
#include <vector>

#include "harness.h"
#include "scope.h"

namespace bench {

class ByteStream {
public:
    virtual ~ByteStream() = default;

    /// Queues all of the bytes, waiting for room, unless stop() ends the wait. False once stopped.
    virtual bool send(std::span<const char> bytes) = 0;

    /// Some bytes, or 0 when none came within the wait.
    virtual size_t receive(std::span<char> buffer, std::chrono::milliseconds wait) = 0;

    /// Sends what waits to fill a packet.
    virtual void flush() {}

    /// From another thread: a send that waits gives up, and so do those after it.
    virtual void stop() = 0;
};

using Streams = std::vector<std::unique_ptr<ByteStream>>;

/// Both sides call the same one, and it returns when both can send. Most give one stream.
using OpenStreams = Streams (*)(const Side& side);

Streams openRdt(const Side& side);
Streams openEightRdt(const Side& side);
Streams openTcpCubic(const Side& side);
Streams openTcpBbr(const Side& side);
Streams openSrtFile(const Side& side);
Streams openEnet(const Side& side);
/// Datagrams of 1400 bytes, which may be lost.
Streams openUdpDatagrams(const Side& side);

/// A connected TCP socket as a stream, for what carries TCP connections.
std::unique_ptr<ByteStream> tcpStream(pelx::Descriptor socket);

}  // namespace bench
