#include "misbehaviour.h"

#include <fstream>
#include <string>

#if defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer)
#define PELX_LAB_SANITIZED 1
#endif
#endif
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
#define PELX_LAB_SANITIZED 1
#endif
#ifdef PELX_LAB_SANITIZED
#include <sanitizer/allocator_interface.h>
#endif

namespace lab {

void Misbehaviour::begin() {
    const std::lock_guard hold(lock_);
    begun_ = true;
}

int Misbehaviour::wronged() const {
    const std::lock_guard hold(lock_);
    return wronged_;
}

void Misbehaviour::release(std::vector<Piece>& out) {
    const Clock::time_point now = Clock::now();
    while (!held_.empty() && held_.front().due <= now) {
        out.push_back(std::move(held_.front().piece));
        held_.pop_front();
    }
}

std::vector<Piece> Misbehaviour::pass(std::optional<Piece> datagram, Side from) {
    const std::lock_guard hold(lock_);
    std::vector<Piece> out;
    // What was held back is the peer's, and goes on its way only.
    if (from == Side::kPeer) release(out);
    if (!datagram) return out;
    const bool wrongs = begun_ && fault_ != Fault::kNone;
    // Towards the peer only silence drops anything: the rest of its wrongs are in what it sends.
    if (!wrongs || (from == Side::kLibrary && fault_ != Fault::kFallsSilent &&
                    !(fault_ == Fault::kEndsHalfWay && cut_))) {
        out.push_back(std::move(*datagram));
        return out;
    }
    if (from == Side::kLibrary) return out;
    ++wronged_;
    switch (fault_) {
        case Fault::kFallsSilent:
            break;
        case Fault::kNeverAcknowledges:
            if (signOfLife_ && signOfLife_(datagram->bytes)) out.push_back(std::move(*datagram));
            break;
        case Fault::kAnswersTwice:
            out.push_back(*datagram);
            out.push_back(std::move(*datagram));
            break;
        case Fault::kAnswersLate:
            held_.push_back({Clock::now() + late_, std::move(*datagram)});
            break;
        case Fault::kEndsHalfWay:
            if (!cut_) out.push_back({datagram->bytes.substr(0, datagram->bytes.size() / 2), datagram->tag});
            cut_ = true;
            break;
        case Fault::kNone:
            break;
    }
    return out;
}

ClientRandomID madeUpId(uint32_t n) {
    // Far from the small numbers that tests give their own sessions.
    return {0x7E000000U + n, 0x0BADF00DU, RANDOM_ID_64_BYTES};
}

int64_t heldBytes() {
#ifdef PELX_LAB_SANITIZED
    // A sanitizer keeps freed memory aside for a while, and its own records besides: what is still
    // allocated is what the code holds.
    return static_cast<int64_t>(__sanitizer_get_current_allocated_bytes());
#else
    std::ifstream status("/proc/self/status");
    for (std::string line; std::getline(status, line);) {
        if (line.rfind("RssAnon:", 0) == 0) return std::stoll(line.substr(8)) * 1024;
    }
    return -1;
#endif
}

}  // namespace lab
