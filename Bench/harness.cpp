#include "harness.h"

#include <poll.h>
#include <sys/resource.h>

#include <algorithm>
#include <cerrno>
#include <fstream>
#include <initializer_list>
#include <optional>
#include <stdexcept>
#include <string_view>
#include <utility>

#include "peer_process.h"

namespace bench {
namespace {

/// Room for what made a side fail; a longer text is cut.
constexpr size_t kFailureRoom = 200;

/// What a side tells the parent: that it waits for the other side, its answers, or why it failed.
struct Report {
    enum Kind { kWaiting, kFinished, kFailed } kind;
    Answers answers;
    std::array<char, kFailureRoom> failure;
};

Report failed(std::string_view why) {
    Report report{Report::kFailed, {}, {}};
    why.copy(report.failure.data(), report.failure.size() - 1);
    return report;
}

lab::Peer::Body playing(const PlayMany& play, bool isDevice, const lab::Host& other) {
    return [&play, isDevice, &other](lab::Channel& parent) {
        try {
            parent.send(Report{Report::kFinished, play({isDevice, other.address(), parent}), {}});
        } catch (const std::exception& error) {
            // The row tells what failed; then the side ends as any failed peer does.
            parent.send(failed(error.what()));
            throw;
        }
    };
}

/// Throws what made a side fail, with the side's name.
void requireAlive(const Report& report, const char* side) {
    if (report.kind == Report::kFailed)
        throw std::runtime_error(std::string(side) + ": " + report.failure.data());
}

/// Both sides' next reports, taken as they come: once one side has failed, the other may wait for it for
/// ever, so a failure is thrown as soon as it arrives.
std::pair<Report, Report> nextReports(lab::Peer& device, lab::Peer& client) {
    std::optional<Report> ofDevice;
    std::optional<Report> ofClient;
    while (!ofDevice || !ofClient) {
        pollfd sides[] = {{device.descriptor(), POLLIN, 0}, {client.descriptor(), POLLIN, 0}};
        int ready = 0;
        do {
            ready = poll(sides, std::size(sides), static_cast<int>(lab::kPatience.count()));
        } while (ready < 0 && errno == EINTR);
        require(ready > 0, ofDevice   ? "hearing from the client in time"
                           : ofClient ? "hearing from the device in time"
                                      : "hearing from either side in time");
        if (!ofDevice && sides[0].revents != 0)
            requireAlive(*(ofDevice = device.receive<Report>()), "the device");
        if (!ofClient && sides[1].revents != 0)
            requireAlive(*(ofClient = client.receive<Report>()), "the client");
    }
    return {*ofDevice, *ofClient};
}

/// The sum of these lines of the rollup of this process's mappings, in MiB.
double rolledUp(std::initializer_list<std::string_view> names) {
    std::ifstream rollup("/proc/self/smaps_rollup");
    double kib = 0;
    for (std::string name; rollup >> name;) {
        double value = 0;
        if (std::find(names.begin(), names.end(), name) != names.end()) {
            rollup >> value;
            kib += value;
        }
    }
    return kib / 1024;
}

}  // namespace

void Side::meet(const std::function<void()>& meanwhile) const {
    parent.send(Report{Report::kWaiting, {}, {}});
    while (meanwhile && !parent.ready()) meanwhile();
    parent.receive<bool>();
}

double measure(const lab::Host& device, const lab::Host& client, const Play& play) {
    return measureMany(device, client, [&play](const Side& side) { return Answers{play(side)}; }).client[0];
}

BothAnswers measureMany(const lab::Host& device, const lab::Host& client, const PlayMany& play,
                        const std::function<void(int meetings)>& atMeeting) {
    lab::Peer deviceSide(device, playing(play, true, client));
    lab::Peer clientSide(client, playing(play, false, device));
    for (int meetings = 1;; ++meetings) {
        const auto [ofDevice, ofClient] = nextReports(deviceSide, clientSide);
        require(ofDevice.kind == ofClient.kind, "meeting the other side");
        if (ofClient.kind == Report::kFinished) {
            require(deviceSide.join() == 0 && clientSide.join() == 0, "ending both sides");
            return {ofDevice.answers, ofClient.answers};
        }
        if (atMeeting) atMeeting(meetings);
        deviceSide.send(true);
        clientSide.send(true);
    }
}

Medians compare(int rounds, const std::function<double()>& ours, const std::function<double()>& peer) {
    std::vector<double> ourValues;
    std::vector<double> peerValues;
    try {
        for (int round = 0; round < rounds; ++round) {
            ourValues.push_back(ours());
            peerValues.push_back(peer());
        }
    } catch (const std::exception& error) {
        return {0, 0, error.what()};
    }
    return {median(ourValues), median(peerValues)};
}

double median(std::vector<double> values) {
    require(!values.empty(), "measuring anything");
    std::sort(values.begin(), values.end());
    return values[values.size() / 2];
}

double cpuSeconds() {
    rusage usage{};
    getrusage(RUSAGE_SELF, &usage);
    const auto seconds = [](const timeval& time) {
        return static_cast<double>(time.tv_sec) + 1e-6 * static_cast<double>(time.tv_usec);
    };
    return seconds(usage.ru_utime) + seconds(usage.ru_stime);
}

double privateMebibytes() {
    return rolledUp({"Private_Clean:", "Private_Dirty:"});
}

double privateDirtyMebibytes() {
    return rolledUp({"Private_Dirty:"});
}

void require(bool worked, const char* step) {
    if (!worked) throw std::runtime_error(std::string(step) + " failed");
}

}  // namespace bench
