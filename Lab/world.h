// An internet with the stand-in servers, and a device's and a client's host, each behind its own NAT.
// The masters' names resolve, so the library needs no setting. node.h has the calls for both sides:
//
//     lab::World world({.deviceNat = lab::Nat::Symmetric});
//     lab::Peer device(world.device, [](lab::Channel& parent) {
//         const lab::Core core;
//         lab::goOnline();
//         parent.meet("online");
//         parent.waitForEnd();
//     });
//     world.client.enter();
//     const lab::Core core;
//     device.meet("online");
//     const int32_t sid = lab::connectTo();
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "networks.h"
#include "program.h"

namespace lab {

/// What a server's TCP connections answer: whole, or half the first answer and then an end, or silence on a
/// connection that stays open.
enum class TcpAnswers {
    kWhole,
    kHalfThenClose,
    kHalfThenSilent,
    kRelayHalfThenSilent,  ///< whole, until the first answer to a relay request, which is cut and ends them
};

struct WorldOptions {
    Nat deviceNat = Nat::PortRestricted;
    Nat clientNat = Nat::PortRestricted;
    PortRange symmetricPorts;
    /// Each lies between its host and the network, so a packet passes its sender's and its receiver's.
    std::optional<Impairment> deviceLink;
    std::optional<Impairment> clientLink;
    std::optional<Impairment> serverLink;
    /// P2P servers, besides the one master.
    int servers = 2;
    /// The protocol version that the servers tell; 0 for the library's own.
    int serverProtocol = 0;
    /// Without, the servers leave relay requests unanswered, as old ones do.
    bool relays = true;
    /// What the master's TCP connections, and the P2P servers', answer.
    TcpAnswers masterTcp = TcpAnswers::kWhole;
    TcpAnswers serverTcp = TcpAnswers::kWhole;
};

/// With a link it is made before any thread starts, like a peer.
class World {
public:
    explicit World(const WorldOptions& options = {});
    World(const World&) = delete;
    World& operator=(const World&) = delete;
    ~World();

    /// Ends the servers without a word to anyone. They start again knowing no device.
    void stopServers() { standIn_.reset(); }
    void startServers();
    /// The servers' TCP connections answer whole from now on, as they do once they start again; those that
    /// carried a cut answer end.
    void answerWholeOverTcp();

    /// It prints a line for what it does, such as "registered <UID> at <server> over UDP, NAT 2".
    Program& standIn() { return standIn_.value(); }

    /// Makes the masters' names resolve for another region than the configured one.
    void serveRegion(const char* region);

    Internet internet;
    /// Its first address is the master's, and the others are the P2P servers'.
    Host servers;
    /// A further host at a site is on the LAN of the first.
    Site deviceSite;
    Site clientSite;
    Host device;
    Host client;

private:
    int serverCount_;
    int serverProtocol_;
    bool relays_;
    TcpAnswers masterTcp_;
    TcpAnswers serverTcp_;
    std::vector<std::string> names_;
    std::optional<Program> standIn_;
};

}  // namespace lab
