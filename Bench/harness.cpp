#include "harness.h"

#include <sys/resource.h>

#include <algorithm>
#include <fstream>
#include <initializer_list>
#include <stdexcept>
#include <string_view>

#include "peer_process.h"

namespace bench {
namespace {

/// What a side tells the parent: that it waits for the other side, or its answers.
struct Report {
    bool finished;
    Answers answers;
};

lab::Peer::Body playing(const PlayMany& play, bool isDevice, const lab::Host& other) {
    return [&play, isDevice, &other](lab::Channel& parent) {
        parent.send(Report{true, play({isDevice, other.address(), parent})});
    };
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

void Side::meet() const {
    parent.send(Report{false, {}});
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
        const auto ofDevice = deviceSide.receive<Report>();
        const auto ofClient = clientSide.receive<Report>();
        require(ofDevice.finished == ofClient.finished, "meeting the other side");
        if (ofClient.finished) {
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
    for (int round = 0; round < rounds; ++round) {
        ourValues.push_back(ours());
        peerValues.push_back(peer());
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
