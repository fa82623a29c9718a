#include "udp_socket.h"

#include <arpa/inet.h>
#include <poll.h>
#include <sys/socket.h>

#include <stdexcept>

namespace lab {
namespace {

constexpr int kReceiveBufferSize = 4 << 20;

pelx::Descriptor openSocket(const Endpoint& local) {
    pelx::Descriptor udp(checked(socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0), "socket"));
    const int on = 1;
    setsockopt(udp.get(), SOL_SOCKET, SO_BROADCAST, &on, sizeof on);
    setsockopt(udp.get(), SOL_SOCKET, SO_RCVBUF, &kReceiveBufferSize, sizeof kReceiveBufferSize);
    const sockaddr_in address = toAddress(local);
    checked(bind(udp.get(), reinterpret_cast<const sockaddr*>(&address), sizeof address), "bind");
    return udp;
}

}  // namespace

sockaddr_in toAddress(const Endpoint& endpoint) {
    sockaddr_in address{AF_INET, htons(endpoint.port)};
    if (inet_pton(AF_INET, endpoint.address.c_str(), &address.sin_addr) != 1) {
        throw std::invalid_argument("not an IPv4 address: " + endpoint.address);
    }
    return address;
}

Endpoint toEndpoint(const sockaddr_in& address) {
    char text[INET_ADDRSTRLEN];
    return {inet_ntop(AF_INET, &address.sin_addr, text, sizeof text), ntohs(address.sin_port)};
}

UdpSocket::UdpSocket(const Endpoint& local) : socket_(openSocket(local)) {}

UdpSocket::UdpSocket(const Host& host, const Endpoint& local) {
    const Visit visit(host);
    socket_ = openSocket(local);
}

uint16_t UdpSocket::port() const {
    sockaddr_in address{};
    socklen_t size = sizeof address;
    checked(getsockname(socket_.get(), reinterpret_cast<sockaddr*>(&address), &size), "getsockname");
    return ntohs(address.sin_port);
}

void UdpSocket::send(const Endpoint& to, std::string_view bytes) const {
    const sockaddr_in address = toAddress(to);
    checked(sendto(socket_.get(), bytes.data(), bytes.size(), 0, reinterpret_cast<const sockaddr*>(&address),
                   sizeof address),
            "sendto");
}

std::optional<Datagram> UdpSocket::receive(std::chrono::milliseconds patience) const {
    pollfd request{socket_.get(), POLLIN, 0};
    if (poll(&request, 1, static_cast<int>(patience.count())) <= 0) return std::nullopt;

    char buffer[UINT16_MAX];
    sockaddr_in from{};
    socklen_t fromSize = sizeof from;
    const int size = checked(
        recvfrom(socket_.get(), buffer, sizeof buffer, 0, reinterpret_cast<sockaddr*>(&from), &fromSize),
        "recvfrom");
    return Datagram{std::string(buffer, size), toEndpoint(from)};
}

}  // namespace lab
