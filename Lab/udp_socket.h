// A plain UDP socket, for whoever plays a peer by hand.
#pragma once

#include <netinet/in.h>

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "host.h"
#include "process.h"
#include "scope.h"

namespace lab {

struct Endpoint {
    std::string address;
    uint16_t port = 0;

    bool operator==(const Endpoint&) const = default;
};

sockaddr_in toAddress(const Endpoint& endpoint);
Endpoint toEndpoint(const sockaddr_in& address);

struct Datagram {
    std::string bytes;
    Endpoint from;
};

class UdpSocket {
public:
    /// Bound in the caller's network. It may broadcast.
    explicit UdpSocket(const Endpoint& local = {"0.0.0.0", 0});
    explicit UdpSocket(const Host& host, const Endpoint& local = {"0.0.0.0", 0});

    uint16_t port() const;
    int descriptor() const { return socket_.get(); }

    void send(const Endpoint& to, std::string_view bytes) const;
    std::optional<Datagram> receive(std::chrono::milliseconds patience = kPatience) const;

private:
    pelx::Descriptor socket_;
};

}  // namespace lab
