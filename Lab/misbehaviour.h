// Peers that do what a sound peer never does, for the tests of every call that waits on one. Whatever plays
// the peer (a pass between two sessions of one process, or a peer made by hand) hands each datagram that the
// peer would send to its Misbehaviour, and sends what comes back instead:
//
//     lab::Misbehaviour peer(lab::Fault::kFallsSilent);
//     ...                                  // the handshake passes as it is
//     peer.begin();                        // from here on the peer does wrong
//     for (const lab::Piece& piece : peer.pass(lab::Piece{datagram}, lab::Side::kPeer)) send(piece.bytes);
//
// A reader that never reads is the application's doing, not the wire's: the test leaves the peer's reads
// out, and its stream fills by itself.
#pragma once

#include <chrono>
#include <cstdint>
#include <deque>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "wire/identity.h"

namespace lab {

enum class Fault {
    kNone,               ///< a sound peer
    kFallsSilent,        ///< lives on, but nothing more passes either way
    kNeverAcknowledges,  ///< takes what it is sent, and sends back only signs of life
    kAnswersTwice,       ///< each of its datagrams arrives twice
    kAnswersLate,        ///< each of its datagrams arrives late, in order
    kEndsHalfWay,        ///< its next datagram is cut at half, and then it falls silent
};

/// A datagram, and what its sender needs to send it later (its channel, its kind), which travels with it.
struct Piece {
    std::string bytes;
    uint16_t tag = 0;
};

/// Whose datagram: the library's own end, or the misbehaving peer's.
enum class Side { kLibrary, kPeer };

class Misbehaviour {
public:
    /// For kNeverAcknowledges: whether a datagram of the peer only shows that it lives (a heartbeat, an
    /// alive), which it still sends. Without one, such a peer sends nothing back.
    using SignOfLife = std::function<bool(std::string_view datagram)>;

    static constexpr std::chrono::milliseconds kLate{1500};

    explicit Misbehaviour(Fault fault = Fault::kNone, SignOfLife signOfLife = {},
                          std::chrono::milliseconds late = kLate)
        : fault_(fault), signOfLife_(std::move(signOfLife)), late_(late) {}
    Misbehaviour(const Misbehaviour&) = delete;
    Misbehaviour& operator=(const Misbehaviour&) = delete;

    /// From now on the peer does its wrong; until then it is sound. Any thread.
    void begin();

    /// What goes out in place of this datagram, with what the peer held back and is now due when it is the
    /// peer's turn; a datagram may be absent, to ask only for those. Any thread.
    std::vector<Piece> pass(std::optional<Piece> datagram, Side from);

    /// How many of the peer's datagrams were dropped, doubled, held or cut since begin().
    int wronged() const;

private:
    using Clock = std::chrono::steady_clock;
    struct Held {
        Clock::time_point due;
        Piece piece;
    };

    void release(std::vector<Piece>& out);

    const Fault fault_;
    const SignOfLife signOfLife_;
    const std::chrono::milliseconds late_;
    mutable std::mutex lock_;
    bool begun_ = false;
    bool cut_ = false;
    int wronged_ = 0;
    std::deque<Held> held_;
};

/// The `n`th of a run of random IDs that no session has: for a peer that floods data of sessions that
/// never were.
ClientRandomID madeUpId(uint32_t n);

/// The anonymous memory that this process holds, in bytes: what a peer can make it hold, which pages that
/// other processes share do not blur; under a sanitizer, what is allocated. Compare two of them as signed
/// numbers.
int64_t heldBytes();

}  // namespace lab
