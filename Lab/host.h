// A host is a network namespace: interfaces, addresses and ports of its own. networks.h makes them.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "scope.h"

namespace lab {

class Link;

/// A handle that can be copied. The host stays connected for as long as a copy, or a peer or program on
/// it, exists. Its interface is "eth0".
class Host {
public:
    /// No host yet: something to assign to.
    Host() = default;

    /// A new host with only a loopback interface.
    static Host create();

    /// An IPv4 address, as dotted text.
    const std::string& address(size_t index = 0) const;

    /// The link of a host that was added with one.
    Link& link() const;

    /// Moves the calling thread here, with the threads and sockets that it makes from now on.
    void enter() const;

    /// Runs a shell command here, such as `ip` or `nft`. Throws when it fails.
    void shell(const std::string& command, const std::string& input = "") const;

private:
    friend class Network;
    struct State;

    State& state() const;

    std::shared_ptr<State> state_;
};

struct Host::State {
    pelx::Descriptor space;
    std::vector<std::string> addresses;
    std::shared_ptr<Link> link;
    Host gateway;
};

/// Takes the calling thread back to its present network at the end of the scope. A socket stays on the host
/// where it was opened, so one thread can play many hosts.
class [[nodiscard]] Visit {
public:
    Visit();
    explicit Visit(const Host& host) : Visit() { host.enter(); }
    Visit(const Visit&) = delete;
    Visit& operator=(const Visit&) = delete;
    ~Visit();

private:
    pelx::Descriptor home_;
};

/// Makes a name resolve, on every host, to this address besides any that it has.
void addHostName(const std::string& name, const std::string& address);

/// Makes a name unknown again.
void removeHostName(const std::string& name);

/// Sets a network variable of the calling thread's host, such as "ipv4/ip_forward", if the kernel has it.
void setKernelOption(const std::string& name, int value);

}  // namespace lab
