// A forked peer whose fate is the test's: see Lab/peer_process.h.
#pragma once

#include "networks.h"
#include "peer_process.h"

namespace test {

/// The body may use EXPECT and ASSERT. The peer is joined when it goes out of scope, and a failed
/// expectation, crash, sanitizer report or leak in it fails the test. Being ended by kill() does not.
class Peer : public lab::Peer {
public:
    explicit Peer(const Body& body);
    Peer(const lab::Host& host, const Body& body);
    ~Peer() override;
};

}  // namespace test
