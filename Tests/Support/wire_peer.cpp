/*
 * Receives packets for hand-made peers over UDP and TCP, and accepts the TCP connections. The
 * typed waits are built on a virtual receive: the UDP one decodes a datagram at a time, while the
 * TCP one collects bytes in a buffer until a packet can be taken from it. A wait turns its
 * patience into one deadline and hands each inner wait only what is left, so unwanted packets do
 * not extend it.
 */
#include "Support/wire_peer.h"

#include <netinet/tcp.h>
#include <poll.h>

#include <sstream>
#include <stdexcept>

using lab::checked;
using lab::Packet;

namespace test {
namespace {

/// One patience, spent over several waits.
class Countdown {
public:
    explicit Countdown(std::chrono::milliseconds patience) : end_(Clock::now() + patience) {}

    std::chrono::milliseconds left() const {
        // Rounds up, so that 0.4 ms left becomes a wait of 1 ms and not a poll that returns at
        // once. Past the deadline it gives 0, since poll takes a negative time as no limit.
        return std::max(std::chrono::ceil<std::chrono::milliseconds>(end_ - Clock::now()), 0ms);
    }

private:
    using Clock = std::chrono::steady_clock;

    Clock::time_point end_;
};

bool becomesReadable(const pelx::Descriptor& socket, std::chrono::milliseconds patience) {
    pollfd request{socket.get(), POLLIN, 0};
    // A hang-up or socket error counts as readable too, so the recv that follows gets to see the
    // end of a connection.
    return poll(&request, 1, static_cast<int>(patience.count())) > 0;
}

void switchOn(const pelx::Descriptor& socket, int level, int option) {
    const int on = 1;
    checked(setsockopt(socket.get(), level, option, &on, sizeof on), "setsockopt");
}

}  // namespace

std::optional<Packet> PacketReceiver::waitFor(MessageType type, Patience patience) {
    const Countdown countdown(patience);
    while (std::optional<Packet> packet = receive(countdown.left())) {
        if (packet->header.Type == type) return packet;
    }
    return std::nullopt;
}

Packet PacketReceiver::expect(MessageType type) {
    if (std::optional<Packet> packet = waitFor(type)) return *packet;
    std::ostringstream complaint;
    complaint << "no packet of type 0x" << std::hex << type << " came";
    throw std::runtime_error(complaint.str());
}

std::vector<Packet> PacketReceiver::drain(MessageType type) {
    // With no patience, the first moment without a waiting packet ends the loop.
    std::vector<Packet> packets;
    while (std::optional<Packet> packet = waitFor(type, 0ms)) packets.push_back(*packet);
    return packets;
}

std::optional<Packet> WirePeer::receive(Patience patience) {
    const Countdown countdown(patience);
    while (const std::optional<lab::Datagram> datagram = socket_.receive(countdown.left())) {
        if (std::optional<Packet> packet = lab::decodePacket(datagram->bytes)) {
            packet->from = datagram->from;
            return packet;
        }
    }
    return std::nullopt;
}

void TcpWirePeer::sendBytes(std::string_view bytes) const {
    checked(static_cast<int>(::send(socket_.get(), bytes.data(), bytes.size(), MSG_NOSIGNAL)), "send");
}

std::optional<Packet> TcpWirePeer::receive(Patience patience) {
    const Countdown countdown(patience);
    for (;;) {
        // The buffer comes before the socket and the closed flag: one recv may bring several
        // packets, and those that came before a close are still handed out.
        if (std::optional<Packet> packet = lab::takePacket(stream_)) {
            packet->from = remote_;
            return packet;
        }
        if (closedByRemote_ || !becomesReadable(socket_, countdown.left())) return std::nullopt;
        char buffer[pelx::kMaxPacketBytes];
        const ssize_t size = recv(socket_.get(), buffer, sizeof buffer, 0);
        // An error, such as a reset, counts as a close just as an orderly end (0) does.
        closedByRemote_ = size <= 0;
        if (size > 0) stream_.append(buffer, size);
    }
}

bool TcpWirePeer::waitForClose() {
    const Countdown countdown(kPatience);
    while (receive(countdown.left())) {
    }
    // The loop ends on a close or on a time-out alike; the flag tells which.
    return closedByRemote_;
}

TcpWireServer::TcpWireServer(const lab::Endpoint& local)
    : socket_(checked(socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0), "socket")) {
    switchOn(socket_, SOL_SOCKET, SO_REUSEADDR);
    sockaddr_in address = lab::toAddress(local);
    socklen_t size = sizeof address;
    checked(bind(socket_.get(), reinterpret_cast<sockaddr*>(&address), size), "bind");
    checked(listen(socket_.get(), SOMAXCONN), "listen");
    // Port 0 lets the kernel choose, so the real port is known only after bind.
    checked(getsockname(socket_.get(), reinterpret_cast<sockaddr*>(&address), &size), "getsockname");
    local_ = lab::toEndpoint(address);
}

TcpWirePeer TcpWireServer::accept() const {
    std::optional<TcpWirePeer> peer = tryAccept(kPatience);
    if (!peer) throw std::runtime_error("nobody connected");
    return std::move(*peer);
}

std::optional<TcpWirePeer> TcpWireServer::tryAccept(std::chrono::milliseconds patience) const {
    // The listening socket blocks, so accept4 is called only once poll reports something.
    if (!becomesReadable(socket_, patience)) return std::nullopt;
    sockaddr_in remote{};
    socklen_t size = sizeof remote;
    pelx::Descriptor accepted(
        checked(accept4(socket_.get(), reinterpret_cast<sockaddr*>(&remote), &size, SOCK_CLOEXEC), "accept"));
    // Without this, a small send could be held back until earlier bytes are acknowledged.
    switchOn(accepted, IPPROTO_TCP, TCP_NODELAY);
    return TcpWirePeer(std::move(accepted), lab::toEndpoint(remote));
}

}  // namespace test
