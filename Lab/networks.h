// The networks that hosts stand in, from the cheapest to the fullest:
//
//     const std::string address = lab::useOneHost();
//
//     lab::Lan lan;
//     lab::Host camera = lan.addHost(), phone = lan.addHost({.link = lab::Impairment{.loss = 0.05}});
//
//     lab::Internet internet;
//     lab::Host servers = internet.addHost({.addresses = 3});
//     lab::Host camera = internet.addSite(lab::Nat::Symmetric).addHost();
#pragma once

#include <memory>
#include <optional>
#include <string>

#include "host.h"
#include "link.h"
#include "nat.h"

namespace lab {

/// Gives the caller's own network a LAN address and a default route, and returns the address. That is all
/// that processes on one host need to find each other.
std::string useOneHost();

struct HostOptions {
    int addresses = 1;
    /// Puts a link between the host and its network. Like a peer, it is made before any thread starts.
    std::optional<Impairment> link;
};

/// A /24 network. Its gateway has the address .1, and hosts get theirs from .10 on. Copies are one network.
class Network {
public:
    Host addHost(const HostOptions& options = {});

    /// The router: the place for firewall rules of one's own.
    const Host& gateway() const { return gateway_; }

protected:
    Network(Host gateway, std::string prefix);

private:
    Host gateway_;
    std::string prefix_;
    std::shared_ptr<int> nextNumber_;
};

/// 192.168.1.0/24, with no way out.
class Lan : public Network {
public:
    Lan();
};

/// A LAN behind a NAT; the public address is `gateway().address()`. With Nat::Open, the internet itself.
class Site : public Network {
private:
    friend class Internet;
    explicit Site(const Network& internet) : Network(internet) {}
    Site(const Host& router, const std::string& prefix) : Network(router, prefix) {}
};

/// 198.51.100.0/24, since the library takes a private address for a neighbour on the LAN.
class Internet : public Network {
public:
    Internet();

    /// Each site has a 192.168 network of its own.
    Site addSite(Nat nat, PortRange ports = {});

private:
    int sites_ = 0;
};

}  // namespace lab
