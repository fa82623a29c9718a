// The cheapest real session: a device and a client on one LAN with no server. One of them is this process
// and the other a peer. Both have the core running and the session connected when the constructor returns.
//
//     lab::Pair pair([](int32_t sid, lab::Channel& parent) { PELX_Session_Write(sid, "hello", 5, 0); });
//     PELX_Session_Read(pair.sid(), buffer, sizeof buffer, 1000, 0);
//
// Tests use test::Pair, which also reports the peer's failures.
#pragma once

#include <functional>
#include <optional>

#include "networks.h"
#include "node.h"
#include "peer_process.h"

namespace lab {

enum class Role { Client, Device };

struct PairOptions {
    /// What this process is.
    Role role = Role::Client;
    /// Between the two. Without one they share a host, which is quicker to set up.
    std::optional<Impairment> link;
    Identity identity;
};

/// One side of a connect on the LAN, with the core running. `meet` returns once the other side has called
/// its own. Answers the SID when both sides have theirs.
int32_t joinOnLan(Role role, const std::function<void()>& meet, const Identity& identity = {});

/// The network of a pair. The calling thread is on its own side's host for as long as this lives.
class PairNetwork {
public:
    explicit PairNetwork(const std::optional<Impairment>& link);

    void enterPeerHost() const;

    /// "From the host" is from the peer to this process.
    Link& link() const { return peerHost_.value().link(); }

private:
    Visit home_;
    Host ownHost_;
    std::optional<Host> peerHost_;
};

/// Like any peer, it is made before this process has a second thread.
template <class PeerType>
class BasicPair {
public:
    /// What the peer does with its end. Its core and session stay until the pair goes.
    using Body = std::function<void(int32_t sid, Channel& parent)>;

    explicit BasicPair(const Body& body) : BasicPair({}, body) {}

    BasicPair(const PairOptions& options, const Body& body) : network_(options.link) {
        peer_.emplace([&](Channel& parent) {
            network_.enterPeerHost();
            const Core core;
            const Role role = options.role == Role::Client ? Role::Device : Role::Client;
            body(join(role, parent, options.identity), parent);
            parent.waitForEnd();
        });
        core_.emplace();
        sid_ = join(options.role, *peer_, options.identity);
    }

    int32_t sid() const { return sid_; }
    PeerType& peer() { return *peer_; }
    Link& link() const { return network_.link(); }

private:
    static int32_t join(Role role, Channel& other, const Identity& identity) {
        const auto meet = [&] { other.meet("joining"); };
        return joinOnLan(role, meet, identity);
    }

    PairNetwork network_;
    std::optional<Core> core_;  ///< Starts after the fork, and outlives the peer, which may still need it.
    std::optional<PeerType> peer_;
    int32_t sid_ = -1;
};

using Pair = BasicPair<Peer>;

}  // namespace lab
