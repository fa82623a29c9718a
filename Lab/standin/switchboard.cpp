#include "switchboard.h"

#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>

#include <unistd.h>

#include <cerrno>
#include <iostream>
#include <vector>

#include "wire/relay_messages.h"

namespace standin {
namespace {

using namespace std::chrono_literals;

constexpr size_t kMaxUnsentBytes = 4 << 20;
constexpr int kOn = 1;

pelx::Descriptor listenAt(const lab::Endpoint& local) {
    const std::string name = local.address + ":" + std::to_string(local.port);
    pelx::Descriptor listener(lab::checked(socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK, 0), name));
    setsockopt(listener.get(), SOL_SOCKET, SO_REUSEADDR, &kOn, sizeof kOn);
    const sockaddr_in address = lab::toAddress(local);
    lab::checked(bind(listener.get(), reinterpret_cast<const sockaddr*>(&address), sizeof address), name);
    lab::checked(listen(listener.get(), SOMAXCONN), name);
    return listener;
}

bool answersRelayRequest(uint16_t type) {
    return type == MSG_RLY_REQUEST_R || type == MSG_RLY_REQUEST_R2 || type == MSG_RLY_REQUEST4_R;
}

/// A broken connection is left for the next read to find.
void flush(Stream& stream) {
    if (stream.unsent.empty()) return;
    const ssize_t sent = send(stream.socket.get(), stream.unsent.data(), stream.unsent.size(), MSG_NOSIGNAL);
    if (sent > 0) stream.unsent.erase(0, sent);
}

/// Whether the connection goes on.
bool fill(Stream& stream) {
    char bytes[16384];
    const ssize_t size = recv(stream.socket.get(), bytes, sizeof bytes, 0);
    if (size > 0) stream.received.append(bytes, size);
    return size > 0 || (size < 0 && errno == EAGAIN);
}

/// One pass of the loop: what to wait for, and what to do then.
class Pass {
public:
    void watch(int descriptor, int events, std::function<void()> action) {
        requests_.push_back({descriptor, static_cast<short>(events), 0});
        actions_.push_back(std::move(action));
    }

    void run() {
        if (poll(requests_.data(), requests_.size(), -1) < 0 && errno != EINTR) lab::checked(-1, "poll");
        for (size_t i = 0; i < requests_.size(); ++i) {
            if (requests_[i].revents != 0) actions_[i]();
        }
    }

private:
    std::vector<pollfd> requests_;
    std::vector<std::function<void()>> actions_;
};

}  // namespace

void Route::send(const lab::Packet& packet) const {
    const std::string wire = packet.encode();
    if (!isTcp()) {
        sendto(udp_->descriptor(), wire.data(), wire.size(), MSG_DONTWAIT,
               reinterpret_cast<const sockaddr*>(&remote_), sizeof remote_);
    } else if (const auto stream = stream_.lock(); stream && stream->unsent.size() < kMaxUnsentBytes) {
        if (stream->cutDone) return;
        if (stream->cut != TcpCut::kNone &&
            (stream->cut != TcpCut::kRelayThenSilent || answersRelayRequest(packet.header.Type))) {
            stream->cutDone = true;
            stream->unsent += wire.substr(0, wire.size() / 2);
            std::cout << "cut an answer of type " + std::to_string(packet.header.Type) + " over TCP\n"
                      << std::flush;
        } else {
            stream->unsent += wire;
        }
        flush(*stream);
    }
}

void Switchboard::open(const std::string& address, const Handler& handler, TcpCut cut) {
    stations_.push_back({lab::UdpSocket({address, kUdpPort}), handler, cut});
    for (const uint16_t port : kTcpPorts) stations_.back().listeners.push_back(listenAt({address, port}));
}

void Switchboard::run() {
    for (;;) {
        Pass pass;
        if (readsInput_) pass.watch(STDIN_FILENO, POLLIN, [this] { readInput(); });
        for (Station& station : stations_) {
            // A cut answer that has gone out whole ends its connection, where the cut says so.
            station.streams.remove_if([](const std::shared_ptr<Stream>& stream) {
                return stream->cut == TcpCut::kThenCloses && stream->cutDone && stream->unsent.empty();
            });
            pass.watch(station.udp.descriptor(), POLLIN, [&station] { readDatagram(station); });
            for (const pelx::Descriptor& listener : station.listeners) {
                pass.watch(listener.get(), POLLIN, [&] { accept(station, listener.get()); });
            }
            for (const std::shared_ptr<Stream>& stream : station.streams) {
                pass.watch(stream->socket.get(), stream->unsent.empty() ? POLLIN : POLLIN | POLLOUT,
                           [&station, stream] { serveStream(station, stream); });
            }
        }
        pass.run();
    }
}

void Switchboard::readInput() {
    char bytes[256];
    const ssize_t size = read(STDIN_FILENO, bytes, sizeof bytes);
    if (size <= 0) {
        readsInput_ = size < 0 && errno == EINTR;
        return;
    }
    input_.append(bytes, size);
    for (size_t end; (end = input_.find('\n')) != std::string::npos; input_.erase(0, end + 1)) {
        if (input_.compare(0, end, "whole") != 0) continue;
        // A connection that carries half an answer can carry no whole one after it: it ends.
        for (Station& station : stations_) {
            station.cut = TcpCut::kNone;
            station.streams.remove_if([](const std::shared_ptr<Stream>& stream) { return stream->cutDone; });
        }
        std::cout << "answers whole\n" << std::flush;
    }
}

void Switchboard::readDatagram(const Station& station) {
    const std::optional<lab::Datagram> datagram = station.udp.receive(0ms);
    if (!datagram) return;
    if (const std::optional<lab::Packet> packet = lab::decodePacket(datagram->bytes)) {
        station.handler(*packet, Route(station.udp, lab::toAddress(datagram->from)));
    }
}

void Switchboard::accept(Station& station, int listener) {
    auto stream = std::make_shared<Stream>();
    socklen_t size = sizeof stream->remote;
    stream->socket.reset(
        accept4(listener, reinterpret_cast<sockaddr*>(&stream->remote), &size, SOCK_NONBLOCK));
    if (stream->socket.get() < 0) return;
    setsockopt(stream->socket.get(), IPPROTO_TCP, TCP_NODELAY, &kOn, sizeof kOn);
    stream->cut = station.cut;
    station.streams.push_back(std::move(stream));
}

void Switchboard::serveStream(Station& station, const std::shared_ptr<Stream>& stream) {
    flush(*stream);
    const bool open = fill(*stream);
    while (const std::optional<lab::Packet> packet = lab::takePacket(stream->received)) {
        station.handler(*packet, Route(stream));
    }
    const bool makesNoSense = stream->received.size() >= pelx::kMaxPacketBytes;
    if (!open || makesNoSense) station.streams.remove(stream);
}

}  // namespace standin
