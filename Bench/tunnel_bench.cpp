#include "tunnel_bench.h"

#include <arpa/inet.h>
#include <netinet/tcp.h>

#include "networks.h"
#include "pelx/core.h"
#include "pelx/tunnel_agent.h"
#include "pelx/tunnel_server.h"
#include "pipes.h"
#include "rdt_bench.h"
#include "streams.h"

namespace bench {
namespace {

constexpr int kRounds = 3;
constexpr int32_t kTunnelSessions = 4;
constexpr int32_t kTunnelChannel = 1;
constexpr uint16_t kServicePort = kPort + 1;
constexpr uint16_t kMappedPort = kPort + 2;

pelx::Descriptor loopbackSocket(uint16_t port, bool listening) {
    pelx::Descriptor socket(::socket(AF_INET, SOCK_STREAM, 0));
    require(static_cast<bool>(socket), "making a TCP socket");
    const int on = 1;
    setsockopt(socket.get(), SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
    setsockopt(socket.get(), IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(port);
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    const auto* generic = reinterpret_cast<const sockaddr*>(&address);
    if (listening) {
        require(bind(socket.get(), generic, sizeof address) == 0 && listen(socket.get(), 1) == 0,
                "listening on the loopback");
    } else {
        require(connect(socket.get(), generic, sizeof address) == 0, "connecting to the mapping");
    }
    return socket;
}

/// The tunnel on a session of the LAN, in the manual option, and one connection through a port mapping:
/// the device's end is what its service accepted, the client's what its application connected. The core
/// and the tunnel run for as long as it lives.
class TunnelConnection : public ByteStream {
public:
    explicit TunnelConnection(const Side& side) : isDevice_(side.isDevice) {
        require(PELX_Initialize2(kPort) == 0, "starting the core");
        const int32_t sid = joinSession(side);
        require(sid >= 0 && sid < kTunnelSessions, "joining a session that the tunnel serves");
        require(P2PTunnelSetConnectionOption(TUNNEL_CONNECT_MANUAL) == 0, "choosing the manual option");
        if (isDevice_) {
            require(P2PTunnelServerInitialize(kTunnelSessions) == 0 && P2PTunnelServer_Start("") == 0,
                    "starting the tunnel's server");
            const pelx::Descriptor service = loopbackSocket(kServicePort, true);
            side.meet();
            require(P2PTunnelServer_Listen(sid, kTunnelChannel) == 0, "the tunnel's login");
            connection_ = tcpStream(pelx::Descriptor(accept(service.get(), nullptr, nullptr)));
        } else {
            require(P2PTunnelAgentInitialize(kTunnelSessions) == 0, "starting the tunnel's agent");
            side.meet();
            require(P2PTunnelAgent_Attach_Connect(sid, kTunnelChannel, nullptr, 0, nullptr) == sid,
                    "the tunnel's connect");
            require(P2PTunnelAgent_PortMapping(sid, kMappedPort, kServicePort) >= 0, "mapping a port");
            connection_ = tcpStream(loopbackSocket(kMappedPort, false));
        }
        side.meet();
    }
    TunnelConnection(const TunnelConnection&) = delete;
    TunnelConnection& operator=(const TunnelConnection&) = delete;
    ~TunnelConnection() override {
        connection_.reset();
        if (isDevice_) {
            P2PTunnelServer_Stop();
            P2PTunnelServerDeInitialize();
        } else {
            P2PTunnelAgentDeInitialize();
        }
        PELX_DeInitialize();
    }

    bool send(std::span<const char> bytes) override { return connection_->send(bytes); }

    size_t receive(std::span<char> buffer, std::chrono::milliseconds wait) override {
        return connection_->receive(buffer, wait);
    }

    void stop() override { connection_->stop(); }

private:
    bool isDevice_;
    std::unique_ptr<ByteStream> connection_;
};

Streams openTunnel(const Side& side) {
    Streams streams;
    streams.push_back(std::make_unique<TunnelConnection>(side));
    return streams;
}

using Part = double (*)(const Side& side, Streams& streams);

/// Medians of the rounds, each in two fresh processes, by turns with the bare stream.
Medians againstBareStream(Part part) {
    lab::Lan lan;
    const lab::Host device = lan.addHost();
    const lab::Host client = lan.addHost();
    const auto over = [&](OpenStreams open) {
        return measure(device, client, [&](const Side& side) {
            Streams streams = open(side);
            return part(side, streams);
        });
    };
    return compare(
        kRounds, [&] { return over(openTunnel); }, [&] { return over(openRdt); });
}

}  // namespace

std::vector<Figure> tunnelDirect() {
    return {{"One tunnel connection on a direct link",
             "MB/s",
             "bare RDT",
             againstBareStream(streamBulk),
             {Goal::kRatioAtLeast, 0.7}}};
}

std::vector<Figure> tunnelEcho() {
    return {{"Echo of 32 bytes through a tunnel",
             "us",
             "bare RDT",
             againstBareStream(streamEcho),
             {Goal::kRatioAtMost, 5}}};
}

}  // namespace bench
