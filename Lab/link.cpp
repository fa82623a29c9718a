#include "link.h"

#include <arpa/inet.h>
#include <linux/if_ether.h>
#include <linux/if_packet.h>
#include <net/if.h>
#include <poll.h>
#include <sys/prctl.h>
#include <sys/socket.h>

#include <algorithm>
#include <array>
#include <map>
#include <random>

namespace lab {
namespace {

using Clock = std::chrono::steady_clock;

/// The kernel's note of a checksum that is still to be filled in. It must travel with its frame.
constexpr size_t kOffloadHeaderSize = 10;
constexpr size_t kEtherTypeOffset = kOffloadHeaderSize + ETH_ALEN + ETH_ALEN;
constexpr size_t kFrameCapacity = 2048;
constexpr int kSocketBufferSize = 32 << 20;
constexpr int kFramesPerTurn = 64;
constexpr int kWholeBacklog = 1 << 16;
constexpr auto kLongestSleep = 500ms;

bool setOption(const pelx::Descriptor& port, int level, int name, int value) {
    return setsockopt(port.get(), level, name, &value, sizeof value) == 0;
}

pelx::Descriptor openPort(const char* interface) {
    pelx::Descriptor port(checked(socket(AF_PACKET, SOCK_RAW, 0), "packet socket"));
    setOption(port, SOL_PACKET, PACKET_VNET_HDR, 1);
    setOption(port, SOL_PACKET, PACKET_IGNORE_OUTGOING, 1);
    setOption(port, SOL_SOCKET, SO_SNDBUF, kSocketBufferSize);
    if (!setOption(port, SOL_SOCKET, SO_RCVBUFFORCE, kSocketBufferSize)) {  // only root may
        setOption(port, SOL_SOCKET, SO_RCVBUF, kSocketBufferSize);
    }
    sockaddr_ll address{};
    address.sll_family = AF_PACKET;
    address.sll_protocol = htons(ETH_P_ALL);
    address.sll_ifindex = static_cast<int>(if_nametoindex(interface));
    checked(bind(port.get(), reinterpret_cast<sockaddr*>(&address), sizeof address), interface);
    return port;
}

bool isIPv4(std::string_view frame) {
    constexpr std::string_view kEtherType("\x08\x00", 2);
    return frame.substr(kEtherTypeOffset).starts_with(kEtherType);
}

/// One direction of the link.
class Lane {
public:
    Lane(const pelx::Descriptor& from, const pelx::Descriptor& to) : from_(from.get()), to_(to.get()) {}

    void set(const Impairment& impairment, uint32_t direction) {
        impairment_ = impairment;
        std::seed_seq seed{impairment.seed, direction};
        random_.seed(seed);
    }

    void take(int limit) {
        std::array<char, kFrameCapacity> buffer;
        for (int i = 0; i < limit; ++i) {
            const ssize_t size = recv(from_, buffer.data(), buffer.size(), MSG_DONTWAIT);
            if (size < 0) return;
            const std::string_view frame(buffer.data(), size);
            // Address resolution is spared: it would add round trips and stalls that no real path has.
            isIPv4(frame) ? admit(frame) : forward(frame);
        }
    }

    void deliver() {
        const auto now = Clock::now();
        for (int i = 0; i < kFramesPerTurn && nextDue() <= now; ++i) {
            forward(inFlight_.begin()->second);
            inFlight_.erase(inFlight_.begin());
        }
    }

    Clock::time_point nextDue() const {
        return inFlight_.empty() ? Clock::time_point::max() : inFlight_.begin()->first;
    }

private:
    bool happens(double chance) { return std::uniform_real_distribution<>()(random_) < chance; }

    void admit(std::string_view frame) {
        const bool lost = happens(impairment_.loss);
        const bool doubled = happens(impairment_.duplication);
        const bool late = happens(impairment_.reordering);
        if (lost) return;

        auto due = Clock::now();
        if (impairment_.bitsPerSecond > 0) {
            if (busyUntil_ > due + impairment_.queue) return;
            const auto bits = static_cast<int64_t>(frame.size() - kOffloadHeaderSize) * 8;
            busyUntil_ = std::max(busyUntil_, due) + bits * Clock::duration(1s) / impairment_.bitsPerSecond;
            due = busyUntil_;
        }
        due += impairment_.delay + (late ? impairment_.reorderDelay : 0us);
        inFlight_.emplace_hint(inFlight_.end(), due, frame);
        if (doubled) inFlight_.emplace_hint(inFlight_.end(), due, frame);
    }

    void forward(std::string_view frame) const { send(to_, frame.data(), frame.size(), MSG_DONTWAIT); }

    int from_;
    int to_;
    Impairment impairment_;
    std::mt19937_64 random_;
    Clock::time_point busyUntil_;
    std::multimap<Clock::time_point, std::string> inFlight_;
};

timespec timeUntil(Clock::time_point due) {
    return {0, std::clamp<std::chrono::nanoseconds>(due - Clock::now(), 0ns, kLongestSleep).count()};
}

[[noreturn]] void carry(Channel& owner) {
    prctl(PR_SET_TIMERSLACK, 1);
    const pelx::Descriptor inner = openPort(Link::kInner);
    const pelx::Descriptor outer = openPort(Link::kOuter);
    Lane fromHost(inner, outer);
    Lane toHost(outer, inner);
    for (;;) {
        pollfd sources[] = {{owner.descriptor(), POLLIN}, {inner.get(), POLLIN}, {outer.get(), POLLIN}};
        const timespec timeout = timeUntil(std::min(fromHost.nextDue(), toHost.nextDue()));
        ppoll(sources, std::size(sources), &timeout, nullptr);
        if (sources[1].revents != 0) fromHost.take(kFramesPerTurn);
        if (sources[2].revents != 0) toHost.take(kFramesPerTurn);
        fromHost.deliver();
        toHost.deliver();
        if (sources[0].revents != 0) {
            // What was sent before the change still meets the old conditions.
            fromHost.take(kWholeBacklog);
            toHost.take(kWholeBacklog);
            fromHost.set(owner.receive<Impairment>(), 0);
            toHost.set(owner.receive<Impairment>(), 1);
            owner.meet("set");
        }
    }
}

}  // namespace

Link::Link(const Host& wire, const Impairment& eachWay) : carrier_(wire, carry) {
    set(eachWay);
}

void Link::set(const Impairment& fromHost, const Impairment& toHost) {
    carrier_.send(fromHost);
    carrier_.send(toHost);
    carrier_.meet("set");
}

}  // namespace lab
