// The AV module on a started core, and sessions for its connections: alone, towards a hand-made peer, or
// in pairs whose datagrams pass from one to the other.
#pragma once

#include <atomic>
#include <functional>
#include <string_view>
#include <thread>

#include "Support/wired_session.h"
#include "module/av_module.h"
#include "pelx/av.h"

namespace test {

/// The channel that the AV tests use.
inline constexpr uint8_t kAvChannel = 3;

/// The module for as long as this lives; it ends before the core under it.
struct AvModule {
    explicit AvModule(int32_t size = 4) { EXPECT_EQ(avInitialize(size), size); }
    AvModule(const AvModule&) = delete;
    AvModule& operator=(const AvModule&) = delete;
    ~AvModule() { avDeInitialize(); }
};

/// A core, one session towards a hand-made peer and the module.
struct AvWorld {
    StartedCore core;
    WiredSession session{core};
    AvModule module;

    /// A new AV index on the session's channel, as a start makes it.
    int32_t allocate(uint8_t channel = kAvChannel, AvSecurityMode mode = AV_SECURITY_SIMPLE,
                     int32_t serviceType = 1) const {
        return _allocAVIndex(mode, AV_AUTH_PASSWORD, serviceType, session.sid, channel, "admin", "secret",
                             nullptr, nullptr, 0);
    }
};

/// Two sessions of one core, each towards a hand-made peer, whose data datagrams the peers pass to
/// each other as they are, kind and all: what one side writes on a channel the other reads there. A test
/// may lose some on the way: those that `keep` refuses.
class SessionPair {
public:
    /// Whether a datagram that `a` wrote (`fromA`) or `b` wrote goes on to the other.
    using Keep = std::function<bool(std::string_view datagram, bool fromA)>;

    SessionPair() = default;
    explicit SessionPair(Keep keep) : keep_(std::move(keep)) {}
    SessionPair(const SessionPair&) = delete;
    SessionPair& operator=(const SessionPair&) = delete;
    ~SessionPair() {
        stop_ = true;
        toB_.join();
        toA_.join();
    }

    StartedCore core;
    WiredSession a{core, {CHARA_PELX_CLIENT, pelx::kPathP2P, {0x1001, 0x55667788, RANDOM_ID_64_BYTES}}};
    WiredSession b{core, {CHARA_PELX_CLIENT, pelx::kPathP2P, {0x2002, 0x55667788, RANDOM_ID_64_BYTES}}};

private:
    void pass(WiredSession& from, const WiredSession& to) {
        const bool fromA = &from == &a;
        while (!stop_) {
            const auto packet = from.peer.waitFor(MSG_P2P_PACKET_C2D, 10ms);
            if (!packet) continue;
            const std::string payload = packet->payload();
            if (keep_ && !keep_(payload, fromA)) continue;
            lab::Packet copy = to.data(payload, kAvChannel);
            copy.header.Reserved = packet->header.Reserved;
            to.send(copy);
        }
    }

    Keep keep_;
    std::atomic<bool> stop_{false};
    std::thread toB_{[this] { pass(a, b); }};
    std::thread toA_{[this] { pass(b, a); }};
};

}  // namespace test
