// Each connect is a client's first, in fresh processes, so that nothing of an earlier one is cached. The peer
// is a plain UDP round trip over the same links in the same run, so the ratio counts round trips.
#include "connect_bench.h"

#include "networks.h"
#include "node.h"
#include "udp_socket.h"
#include "world.h"

namespace bench {
namespace {

constexpr int kRounds = 5;
constexpr int kPings = 9;
constexpr uint16_t kEchoPort = 40001;

/// Each packet passes its sender's link and its receiver's, so every leg has a 40 ms round trip.
constexpr lab::Impairment kTenMilliseconds{.delay = 10ms};

double milliseconds(Clock::duration duration) {
    return 1e3 * secondsOf(duration);
}

/// The device answers each datagram to wherever it came from, so that it can sit behind nothing or be a
/// server; the client's answer is the median round trip.
double pingMilliseconds(const Side& side) {
    const lab::UdpSocket socket({"0.0.0.0", side.isDevice ? kEchoPort : uint16_t{0}});
    side.meet();
    if (side.isDevice) {
        for (int ping = 0; ping < kPings; ++ping) {
            const auto datagram = socket.receive();
            require(datagram.has_value(), "receiving a ping");
            socket.send(datagram->from, datagram->bytes);
        }
        return 0;
    }
    std::vector<double> trips;
    for (int ping = 0; ping < kPings; ++ping) {
        const auto sent = Clock::now();
        socket.send({side.otherAddress, kEchoPort}, "ping");
        require(socket.receive().has_value(), "receiving the echo");
        trips.push_back(milliseconds(Clock::now() - sent));
    }
    return median(trips);
}

/// A connect timed on the client, from the call to its return.
Play connecting(void (*bringUp)(const lab::Identity&)) {
    return [bringUp](const Side& side) {
        const lab::Core core;
        if (side.isDevice) bringUp({});
        side.meet();
        double answer = 0;
        if (side.isDevice) {
            lab::succeeded(lab::acceptClient(), "accepting the client");
        } else {
            const auto start = Clock::now();
            lab::succeeded(lab::connectTo(), "the connect");
            answer = milliseconds(Clock::now() - start);
        }
        side.meet();
        return answer;
    };
}

/// Port prediction has 60 s at most; a side that stays silent longer than kPatience counts as lost.
constexpr int32_t kTryPortPatienceSeconds = 50;
constexpr int kTryPortAttempts = 20;

/// A connect that can only succeed by port prediction: its time, or a negative number when it failed.
double predictingPorts(const Side& side) {
    const lab::Core core;
    if (side.isDevice) lab::goOnline();
    side.meet();
    double answer = -1;
    int32_t sid = -1;
    if (side.isDevice) {
        sid = PELX_Listen(kTryPortPatienceSeconds * 1000);
    } else {
        PELXConnectInput input = lab::connectInput();
        input.timeout = kTryPortPatienceSeconds;
        const auto start = Clock::now();
        sid = PELX_Connect_ByUIDEx(lab::kUid, PELX_Get_SessionID(), &input);
        if (sid >= 0 && lab::sessionInfo(sid).Mode == CONN_MODE_P2P_MODE)
            answer = milliseconds(Clock::now() - start);
    }
    // Neither closes before the other has looked at the session.
    side.meet();
    if (sid >= 0) PELX_Session_Close(sid);
    return answer;
}

}  // namespace

std::vector<Figure> connectOnLan() {
    lab::Lan lan;
    const lab::Host device = lan.addHost({.link = kTenMilliseconds});
    const lab::Host client = lan.addHost({.link = kTenMilliseconds});
    const Medians medians = compare(
        kRounds, [&] { return measure(device, client, connecting(lab::goOnLan)); },
        [&] { return measure(device, client, pingMilliseconds); });
    return {{"LAN connect", "ms", "UDP trip", medians, {Goal::kRatioAtMost, 1.5}}};
}

std::vector<Figure> connectByPunching() {
    lab::World world(
        {.deviceLink = kTenMilliseconds, .clientLink = kTenMilliseconds, .serverLink = kTenMilliseconds});
    const Medians medians = compare(
        kRounds, [&] { return measure(world.device, world.client, connecting(lab::goOnline)); },
        [&] { return measure(world.servers, world.client, pingMilliseconds); });
    return {{"First P2P connect across two NATs", "ms", "UDP trip", medians, {Goal::kRatioAtMost, 7}}};
}

/// Punching gets through neither NAT, so the relay decides: its first connect takes six round trips.
std::vector<Figure> connectThroughRelay() {
    lab::World world({.deviceNat = lab::Nat::Symmetric,
                      .clientNat = lab::Nat::Symmetric,
                      .deviceLink = kTenMilliseconds,
                      .clientLink = kTenMilliseconds,
                      .serverLink = kTenMilliseconds});
    const Medians medians = compare(
        kRounds, [&] { return measure(world.device, world.client, connecting(lab::goOnline)); },
        [&] { return measure(world.servers, world.client, pingMilliseconds); });
    return {{"First connect through a UDP relay", "ms", "UDP trip", medians, {Goal::kRatioAtMost, 8}}};
}

/// The client's network lets no UDP through. Its connect gives UDP a second and a half before it asks for
/// the relay, so this is reported and not judged. The client cannot ping over UDP, but the device's trip to
/// the servers is as long as the client's.
std::vector<Figure> connectThroughTcpRelay() {
    lab::World world({.clientNat = lab::Nat::UdpBlocked,
                      .deviceLink = kTenMilliseconds,
                      .clientLink = kTenMilliseconds,
                      .serverLink = kTenMilliseconds});
    const Medians medians = compare(
        kRounds, [&] { return measure(world.device, world.client, connecting(lab::goOnline)); },
        [&] { return measure(world.servers, world.device, pingMilliseconds); });
    return {{"First connect through a TCP relay", "ms", "UDP trip", medians, {Goal::kReportOnly, 0}}};
}

std::vector<Figure> connectByPredictingPorts() {
    lab::World world({.deviceNat = lab::Nat::Symmetric,
                      .clientNat = lab::Nat::PortRestricted,
                      .deviceLink = kTenMilliseconds,
                      .clientLink = kTenMilliseconds,
                      .serverLink = kTenMilliseconds,
                      .relays = false});
    std::vector<double> times;
    std::vector<double> trips;
    for (int attempt = 0; attempt < kTryPortAttempts; ++attempt) {
        if (const double time = measure(world.device, world.client, predictingPorts); time >= 0) {
            times.push_back(time);
        }
        trips.push_back(measure(world.servers, world.client, pingMilliseconds));
    }
    const double percent = 100.0 * static_cast<double>(times.size()) / kTryPortAttempts;
    return {{"Connects by try-port, whole port range",
             "%",
             "attempts",
             {percent, 100},
             {Goal::kRatioAtLeast, 0.9}},
            {"Try-port connect, whole port range",
             "ms",
             "UDP trip",
             {times.empty() ? 0 : median(times), median(trips)},
             {Goal::kRatioAtMost, 60}}};
}

}  // namespace bench
