// Two sessions of one core, each towards a hand-made peer, whose data datagrams the peers pass to each other
// as they are, kind and channel and all: what one side writes on a channel the other reads there. A test may
// lose some on the way (those that `keep` refuses), or let `b`'s end misbehave as a peer of `a`.
#pragma once

#include <atomic>
#include <functional>
#include <optional>
#include <string_view>
#include <thread>

#include "Support/wired_session.h"
#include "misbehaviour.h"

namespace test {

class SessionPair {
public:
    /// Whether a datagram that `a` wrote (`fromA`) or `b` wrote goes on to the other.
    using Keep = std::function<bool(std::string_view datagram, bool fromA)>;

    SessionPair() : SessionPair(nullptr, {}, nullptr) {}
    explicit SessionPair(Keep keep) : SessionPair(nullptr, std::move(keep), nullptr) {}
    /// `b` is the peer that misbehaves; the pair does not own it.
    explicit SessionPair(lab::Misbehaviour& peer) : SessionPair(nullptr, {}, &peer) {}
    /// With `a` in that role, as a device's session or a client's, and `b` a client's; `b` may misbehave.
    explicit SessionPair(characterType_e roleOfA, lab::Misbehaviour* peer = nullptr)
        : SessionPair(nullptr, {}, peer, 0, roleOfA) {}
    /// A further pair on a core that another pair started, its sessions told apart by `number`.
    SessionPair(const SessionPair& first, uint32_t number, lab::Misbehaviour* peer = nullptr)
        : SessionPair(&first.core, {}, peer, number) {}
    SessionPair(const SessionPair&) = delete;
    SessionPair& operator=(const SessionPair&) = delete;
    ~SessionPair() {
        stop_ = true;
        toB_.join();
        toA_.join();
    }

private:
    std::optional<StartedCore> ownCore_;

public:
    const StartedCore& core;
    WiredSession a;
    WiredSession b;

private:
    SessionPair(const StartedCore* shared, Keep keep, lab::Misbehaviour* peer, uint32_t number = 0,
                characterType_e roleOfA = CHARA_PELX_CLIENT)
        : ownCore_(shared == nullptr ? std::optional<StartedCore>(std::in_place) : std::nullopt),
          core(shared == nullptr ? *ownCore_ : *shared),
          a(core, wiring(0x1001 + 0x10000 * number, roleOfA)),
          b(core, wiring(0x2002 + 0x10000 * number)),
          keep_(std::move(keep)),
          peer_(peer) {}

    static Wiring wiring(uint32_t id, characterType_e role = CHARA_PELX_CLIENT) {
        return {role, pelx::kPathP2P, {id, 0x55667788, RANDOM_ID_64_BYTES}};
    }

    void pass(WiredSession& from, const WiredSession& to) {
        const bool fromA = &from == &a;
        const lab::Side side = fromA ? lab::Side::kLibrary : lab::Side::kPeer;
        while (!stop_) {
            const auto packet =
                from.peer.waitFor(from.isDevice() ? MSG_P2P_PACKET_D2C : MSG_P2P_PACKET_C2D, 10ms);
            std::optional<std::string> payload;
            if (packet) payload = packet->payload();
            if (payload && keep_ && !keep_(*payload, fromA)) continue;
            if (peer_ == nullptr) {
                if (payload) forward(*packet, *payload, to);
                continue;
            }
            std::optional<lab::Piece> piece;
            if (payload) piece = lab::Piece{*payload, tagOf(*packet)};
            for (const lab::Piece& out : peer_->pass(std::move(piece), side)) {
                lab::Packet copy = to.data(out.bytes, static_cast<uint8_t>(out.tag >> 8));
                copy.header.Reserved = static_cast<uint8_t>(out.tag);
                to.send(copy);
            }
        }
    }

    /// The channel and the kind of data, which a datagram that was held back needs when it goes.
    static uint16_t tagOf(const lab::Packet& packet) {
        return static_cast<uint16_t>(packet.header.ChID << 8 | packet.header.Reserved);
    }

    static void forward(const lab::Packet& packet, const std::string& payload, const WiredSession& to) {
        lab::Packet copy = to.data(payload, packet.header.ChID);
        copy.header.Reserved = packet.header.Reserved;
        to.send(copy);
    }

    Keep keep_;
    lab::Misbehaviour* peer_ = nullptr;
    std::atomic<bool> stop_{false};
    std::thread toB_{[this] { pass(a, b); }};
    std::thread toA_{[this] { pass(b, a); }};
};

}  // namespace test
