// The stand-in's sockets and its one loop. Packets that arrive over UDP and TCP are handed on alike, each
// with the route by which its sender can be reached, then or later.
#pragma once

#include <functional>
#include <list>
#include <memory>
#include <string>

#include "packet.h"

namespace standin {

inline constexpr uint16_t kUdpPort = 10240;
inline constexpr uint16_t kTcpPorts[] = {80, 443, 21047, 8080, 8000};

/// What becomes of the answers on a station's TCP connections: for the tests of a server that ends half-way
/// through a message.
enum class TcpCut {
    kNone,             ///< each goes whole
    kThenCloses,       ///< the first half of the first, and then the connection ends
    kThenSilent,       ///< the first half of the first, and then nothing, on a connection that stays open
    kRelayThenSilent,  ///< the same, from the first answer to a relay request on; those before go whole
};

/// A TCP connection from a device or a client.
struct Stream {
    pelx::Descriptor socket;
    sockaddr_in remote{};
    std::string received;
    std::string unsent;
    TcpCut cut = TcpCut::kNone;
    /// Whether its cut answer has gone into unsent.
    bool cutDone = false;
};

/// The way to a device or a client. It can be copied and kept.
class Route {
public:
    Route(const lab::UdpSocket& socket, const sockaddr_in& remote) : udp_(&socket), remote_(remote) {}
    explicit Route(const std::shared_ptr<Stream>& stream) : stream_(stream), remote_(stream->remote) {}

    /// The public address of the other end.
    const sockaddr_in& remote() const { return remote_; }
    bool isTcp() const { return udp_ == nullptr; }

    /// False once its TCP connection has ended.
    bool isOpen() const { return !isTcp() || !stream_.expired(); }

    /// Never waits, and drops what cannot be delivered.
    void send(const lab::Packet& packet) const;

private:
    const lab::UdpSocket* udp_ = nullptr;
    std::weak_ptr<Stream> stream_;
    sockaddr_in remote_;
};

class Switchboard {
public:
    using Handler = std::function<void(const lab::Packet& packet, const Route& sender)>;

    /// Binds the UDP port and the TCP ports of one address, so that answers come from where the question
    /// went.
    void open(const std::string& address, const Handler& handler, TcpCut cut = TcpCut::kNone);

    /// Serves until it is ended. A line "whole" on its standard input makes every answer go whole from then
    /// on.
    [[noreturn]] void run();

private:
    struct Station {
        lab::UdpSocket udp;
        Handler handler;
        TcpCut cut;
        std::list<pelx::Descriptor> listeners;
        std::list<std::shared_ptr<Stream>> streams;
    };

    std::list<Station> stations_;
    bool readsInput_ = true;
    std::string input_;

    void readInput();

    static void readDatagram(const Station& station);
    static void accept(Station& station, int listener);
    static void serveStream(Station& station, const std::shared_ptr<Stream>& stream);
};

}  // namespace standin
