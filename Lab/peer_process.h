// A device and a client cannot share a process, so one of them runs in a forked peer:
//
//     lab::Peer device(host, [](lab::Channel& parent) { ...; parent.send(port); parent.waitForEnd(); });
//     const int port = device.receive<int>();
//
// Tests use test::Peer, which also reports the child's failures.
#pragma once

#include <filesystem>
#include <functional>

#include "channel.h"
#include "host.h"
#include "process.h"

namespace lab {

/// Make every peer before this process has a second thread, so before the library is initialised; the
/// constructor throws otherwise. A peer that is needed later waits for a message first.
class Peer : public Process, public Channel {
public:
    using Body = std::function<void(Channel& parent)>;

    /// Runs the body in the caller's network. The exit code is 0 unless it throws or exits by itself.
    explicit Peer(const Body& body);
    Peer(const Host& host, const Body& body);

    /// Ends the peer's waitForEnd() and waits for its exit.
    int join(std::chrono::milliseconds patience = kPatience) override;

    /// Its working directory, where its log files are.
    const std::filesystem::path& folder() const { return folder_; }

private:
    std::filesystem::path folder_;
    Host host_;
};

}  // namespace lab
