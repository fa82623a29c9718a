// A tunnel peer played by hand on the wire, in the library's own process: it speaks the stream's messages
// on a wired session and the tunnel's inside them, and acknowledges what the library sends only when told,
// as a peer that lives but reads nothing does not.
#pragma once

#include <atomic>
#include <cstring>
#include <deque>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "RDTAPIs/rdt_support.h"

namespace test {

class TunnelHandPeer {
public:
    /// `library` is the library's side: a client for an agent, a device for a server. The wiring tells the
    /// rest, such as the way that the session seems to go, which the agent's LAN-direct choice reads, and
    /// the random ID, which tells two peers of one core apart.
    TunnelHandPeer(const StartedCore& core, characterType_e library, Wiring wiring = {})
        : peer_(core, 5, withRole(wiring, library)), pump_([this] { run(); }) {}
    TunnelHandPeer(const TunnelHandPeer&) = delete;
    TunnelHandPeer& operator=(const TunnelHandPeer&) = delete;
    ~TunnelHandPeer() { fallSilent(); }

    int32_t sid() const { return peer_.session.sid; }

    /// From now on the library's data is acknowledged, or no longer.
    void acknowledge(bool on) { acknowledging_ = on; }

    /// Sends one tunnel message (header and body) as the peer's next packet.
    void send(const std::vector<uint8_t>& message) {
        const std::lock_guard lock(mutex_);
        outgoing_.emplace_back(message.begin(), message.end());
    }

    /// The tunnel's bytes that came in order so far, each once.
    std::string received() const {
        const std::lock_guard lock(mutex_);
        return received_;
    }

    /// Closes the session, as the peer's core would.
    void sendClose() { closing_ = true; }

    /// Whether a message of this stream type came from the library.
    bool saw(uint8_t type) const { return seen_[type].load(); }

    /// Stops all that it sends, heartbeats too.
    void fallSilent() {
        stop_ = true;
        if (pump_.joinable()) pump_.join();
    }

private:
    static Wiring withRole(Wiring wiring, characterType_e library) {
        wiring.role = library;
        return wiring;
    }

    void run() {
        auto lastBeat = std::chrono::steady_clock::now() - 1s;
        while (!stop_) {
            if (std::chrono::steady_clock::now() - lastBeat > 100ms) {
                peer_.send(peer_.header(RDT_MSG_HEARTBIT));
                lastBeat = std::chrono::steady_clock::now();
            }
            // What it sends goes once the library's stream exists, which its first heartbeat tells.
            if (peer_.streamIndex != 0) sendQueued();
            if (closing_.exchange(false)) peer_.session.send(peer_.session.close());
            const auto message = peer_.next(20ms);
            if (!message) continue;
            seen_[message->head.MsgType] = true;
            if (message->head.MsgType == RDT_MSG_DATA) take(*message);
        }
    }

    void sendQueued() {
        std::deque<std::string> queued;
        {
            const std::lock_guard lock(mutex_);
            queued.swap(outgoing_);
        }
        for (const std::string& body : queued) peer_.sendData(nextOwn_++, body);
    }

    void take(const Message& message) {
        const uint32_t id = message.head.ID.low;
        if (id >= nextExpected_) early_.emplace(id, message.body);
        for (auto first = early_.find(nextExpected_); first != early_.end();
             first = early_.find(nextExpected_)) {
            const std::lock_guard lock(mutex_);
            received_ += first->second;
            early_.erase(first);
            ++nextExpected_;
        }
        if (acknowledging_ && nextExpected_ > 0)
            peer_.send(peer_.header(RDT_MSG_DATA_ACK2, {nextExpected_ - 1, 0}));
    }

    HandPeer peer_;
    std::atomic<bool> acknowledging_{true};
    std::atomic<bool> stop_{false};
    std::atomic<bool> closing_{false};
    mutable std::mutex mutex_;
    std::deque<std::string> outgoing_;
    std::string received_;
    std::map<uint32_t, std::string> early_;
    uint32_t nextExpected_ = 0;
    uint32_t nextOwn_ = 0;
    std::atomic<bool> seen_[256] = {};
    std::thread pump_;
};

/// A login without data, as the agent sends it, and the server's answers with the flags given.
inline const std::vector<uint8_t> kEmptyLoginAuth = {7, 0, 8, 0, 0, 7, 3, 4, 0, 0, 0, 0};
inline std::vector<uint8_t> loginPass(bool portVerify = false) {
    return {8, 0, 8, 0, 0, 0, 0, 0, static_cast<uint8_t>(portVerify ? 1 : 0), 0, 0, 0};
}
/// A login with a few bytes of data, so that the server asks its session-information callback.
inline const std::vector<uint8_t> kLoginWithData = {7, 0, 11, 0, 0, 7, 3, 4, 3, 0, 0, 0, 'k', 'e', 'y'};

}  // namespace test
