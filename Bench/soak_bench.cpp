// Each side is one process for the whole run, as an application keeps the library for its whole life, so
// that whatever a round leaves behind adds up. A frame's number travels as its frame information.
#include "soak_bench.h"

#include <algorithm>
#include <span>
#include <thread>

#include "allocations.h"
#include "av_login.h"
#include "networks.h"
#include "node.h"
#include "pelx/av.h"
#include "pelx/rdt.h"
#include "process.h"

namespace bench {
namespace {

constexpr int kSoakRounds = 1000;
/// The first is what the others are judged by: by then every cache and pool has been filled once.
constexpr int kCheckedRounds[] = {10, 100, 500, 1000};
constexpr int kCheckpoints = std::size(kCheckedRounds);
/// One second of 4 Mbit/s video at 30 frames a second, sent as fast as the queue takes it.
constexpr int kSoakFrames = 30;
constexpr size_t kSoakFrameBytes = 4'000'000 / 8 / kSoakFrames;
/// Then a file's worth over a reliable stream, on a channel of its own.
constexpr size_t kSoakStreamBytes = 64 * 1024;
constexpr uint8_t kStreamChannel = 2;
constexpr int32_t kCreateMs = 20000;

constexpr int kViewerCounts[] = {1, 16, 128};
constexpr int kFanOutRounds = 3;
constexpr int kFramesPerSecond = 30;
constexpr auto kFanOutTime = 5s;
/// 480 kbit/s a viewer, a camera's second stream, so that 128 of them fit the lab's links.
constexpr size_t kFanOutFrameBytes = 2000;
/// Frames that have not arrived this long after the last was sent count as lost.
constexpr auto kDrainTime = 2s;

/// A joined thread stays listed for a moment, and a connection is destroyed at the connection thread's
/// next turn.
constexpr auto kSettlingTime = 500ms;
/// A frame receive never waits, and a full send queue is not signalled, so both are looked at this often.
constexpr auto kReceivePoll = 1ms;
constexpr auto kQueueFullPause = 1ms;
constexpr auto kFramePatience = 10s;
constexpr size_t kFrameRoom = size_t{1} << 20;

/// The AV index of a login over DTLS with resend, on either side.
int32_t startAv(const Side& side, int32_t sid) {
    const int32_t av = side.isDevice ? acceptAvLogin(sid) : logInToAv(sid);
    require(av >= 0, "the AV start");
    return av;
}

int32_t joinSession(const Side& side) {
    return lab::succeeded(side.isDevice ? lab::acceptClient() : lab::connectTo(), "the connect");
}

void stopAv(const Side& side, int32_t av) {
    if (side.isDevice) {
        avServStop(av);
    } else {
        avClientStop(av);
    }
}

int32_t sendFrame(int32_t av, std::span<const char> frame, uint32_t number) {
    return avSendFrameData(av, frame.data(), static_cast<int32_t>(frame.size()), &number, sizeof number);
}

/// The number of the next whole frame, or -1 when none is ready.
int64_t receiveFrame(int32_t av, std::span<char> buffer) {
    uint32_t number = 0;
    int32_t size = 0, expected = 0, numberSize = 0;
    uint32_t index = 0;
    const int32_t result =
        avRecvFrameData2(av, buffer.data(), static_cast<int32_t>(buffer.size()), &size, &expected,
                         reinterpret_cast<char*>(&number), sizeof number, &numberSize, &index);
    require(result >= 0 || result == AV_ER_DATA_NOREADY, "a frame receive");
    return result >= 0 && numberSize == sizeof number ? int64_t{number} : -1;
}

// --- The soak

enum Measure { kThreads, kDescriptors, kBlocks, kMemory, kMeasures };
static_assert(kCheckpoints * kMeasures <= std::tuple_size_v<Answers>);

void takeFigures(Answers& answers, int checkpoint) {
    std::this_thread::sleep_for(kSettlingTime);
    double* figures = answers.data() + checkpoint * kMeasures;
    figures[kThreads] = lab::countThreads();
    figures[kDescriptors] = lab::countDescriptors();
    figures[kBlocks] = static_cast<double>(blocksHeld());
    figures[kMemory] = 1024 * privateDirtyMebibytes();
}

/// The device writes, the client reads every byte, and both destroy the stream.
void sendOverStream(const Side& side, int32_t sid, std::span<char> buffer) {
    const int32_t id = RDT_Create(sid, kCreateMs, kStreamChannel);
    require(id >= 0, "creating a stream");
    if (side.isDevice) {
        for (size_t sent = 0; sent < kSoakStreamBytes;) {
            const auto size = static_cast<int32_t>(std::min(buffer.size(), kSoakStreamBytes - sent));
            require(RDT_Write(id, buffer.data(), size) == size, "a stream write");
            sent += static_cast<size_t>(size);
        }
    } else {
        for (size_t received = 0; received < kSoakStreamBytes;) {
            const int32_t size = RDT_Read(id, buffer.data(), static_cast<int32_t>(buffer.size()), kCreateMs);
            require(size > 0, "a stream read");
            received += static_cast<size_t>(size);
        }
    }
    side.meet();  // the client has read it all
    require(RDT_Destroy(id) == 0, "destroying the stream");
}

/// One connect, login, second of video, stream, stop and close. The buffer is the device's frame or the
/// client's room for one.
void soakRound(const Side& side, std::span<char> buffer) {
    const int32_t sid = joinSession(side);
    const int32_t av = startAv(side, sid);
    if (side.isDevice) {
        for (uint32_t number = 0; number < kSoakFrames; ++number) {
            int32_t result = 0;
            while ((result = sendFrame(av, buffer, number)) == AV_ER_EXCEED_MAX_SIZE) {
                std::this_thread::sleep_for(kQueueFullPause);
            }
            require(result >= 0, "a frame send");
        }
    } else {
        for (int64_t expected = 0; expected < kSoakFrames;) {
            const auto deadline = Clock::now() + kFramePatience;
            int64_t number = -1;
            while ((number = receiveFrame(av, buffer)) < 0 && Clock::now() < deadline) {
                std::this_thread::sleep_for(kReceivePoll);
            }
            require(number == expected++, "receiving every frame in order");
        }
    }
    side.meet();  // the client has them all
    stopAv(side, av);
    sendOverStream(side, sid, buffer);
    PELX_Session_Close(sid);
}

Answers soaking(const Side& side) {
    const lab::Core core;
    if (side.isDevice) lab::goOnLan();
    require(avInitialize(1) >= 0, "starting AV");
    require(RDT_Initialize() > 0, "starting RDT");
    side.meet();
    std::vector<char> buffer(side.isDevice ? kSoakFrameBytes : kFrameRoom, 'v');
    Answers answers{};
    for (int round = 1, checkpoint = 0; round <= kSoakRounds; ++round) {
        soakRound(side, buffer);
        if (round == kCheckedRounds[checkpoint]) takeFigures(answers, checkpoint++);
    }
    RDT_DeInitialize();
    avDeInitialize();
    return answers;
}

std::vector<Figure> soakFigures(const Answers& answers, const std::string& side) {
    const struct {
        Measure measure;
        const char* what;
        const char* unit;
        Goal goal;
    } kinds[] = {
        {kThreads, "threads", "count", {Goal::kRatioAtMost, 1}},
        {kDescriptors, "descriptors", "count", {Goal::kRatioAtMost, 1}},
        // A block or two of the C library's own may be held at one moment and not at another.
        {kBlocks, "allocated blocks", "count", {Goal::kRatioAtMost, 1.001}},
        // The allocator's arenas for threads that come and go touch more of their pages as they are
        // reused, while the blocks stay: this is shown, and the blocks are judged.
        {kMemory, "private dirty memory", "KiB", {Goal::kReportOnly, 0}},
    };
    std::vector<Figure> figures;
    for (const auto& kind : kinds) {
        for (int checkpoint = 1; checkpoint < kCheckpoints; ++checkpoint) {
            figures.push_back(
                {"Soak, " + side + " " + kind.what + ", round " + std::to_string(kCheckedRounds[checkpoint]),
                 kind.unit,
                 "round " + std::to_string(kCheckedRounds[0]),
                 {answers[checkpoint * kMeasures + kind.measure], answers[kind.measure]},
                 kind.goal});
        }
    }
    return figures;
}

// --- The fan-out

enum DeviceAnswer { kCpuMs, kViewersKiB };
enum ClientAnswer { kDeliveredPercent };

int fanOutFrames() {
    return static_cast<int>(secondsOf(kFanOutTime) * kFramesPerSecond);
}

/// Every frame to every viewer at the frame rate. A viewer whose queue is full misses that frame.
Answers streamToAll(const std::vector<int32_t>& avs, double memoryBefore) {
    const std::vector<char> frame(kFanOutFrameBytes, 'v');
    const double cpuBefore = cpuSeconds();
    auto turn = Clock::now();
    for (uint32_t number = 0; number < static_cast<uint32_t>(fanOutFrames()); ++number) {
        std::this_thread::sleep_until(turn);
        for (const int32_t av : avs) {
            const int32_t result = sendFrame(av, frame, number);
            require(result >= 0 || result == AV_ER_EXCEED_MAX_SIZE, "a frame send");
        }
        turn += std::chrono::microseconds(1'000'000 / kFramesPerSecond);
    }
    return {1000 * (cpuSeconds() - cpuBefore), 1024 * (privateDirtyMebibytes() - memoryBefore)};
}

Answers watchAll(const std::vector<int32_t>& avs) {
    std::vector<char> buffer(kFrameRoom);
    const auto deadline = Clock::now() + kFanOutTime + kDrainTime;
    const size_t expected = avs.size() * static_cast<size_t>(fanOutFrames());
    size_t received = 0;
    while (received < expected && Clock::now() < deadline) {
        bool took = false;
        for (const int32_t av : avs) {
            while (receiveFrame(av, buffer) >= 0) {
                ++received;
                took = true;
            }
        }
        if (!took) std::this_thread::sleep_for(kReceivePoll);
    }
    return {100.0 * static_cast<double>(received) / static_cast<double>(expected)};
}

PlayMany fanningOut(int viewers) {
    return [viewers](const Side& side) {
        const lab::Core core;
        if (side.isDevice) lab::goOnLan();
        require(avInitialize(viewers) >= viewers, "starting AV");
        const double memoryBefore = privateDirtyMebibytes();
        side.meet();
        std::vector<int32_t> sids;
        std::vector<int32_t> avs;
        for (int viewer = 0; viewer < viewers; ++viewer) {
            sids.push_back(joinSession(side));
            avs.push_back(startAv(side, sids.back()));
        }
        side.meet();
        const Answers answers = side.isDevice ? streamToAll(avs, memoryBefore) : watchAll(avs);
        side.meet();
        for (size_t viewer = 0; viewer < avs.size(); ++viewer) {
            stopAv(side, avs[viewer]);
            PELX_Session_Close(sids[viewer]);
        }
        avDeInitialize();
        return answers;
    };
}

}  // namespace

std::vector<Figure> soak() {
    lab::Lan lan;
    const lab::Host device = lan.addHost();
    const lab::Host client = lan.addHost();
    const BothAnswers answers = measureMany(device, client, soaking);
    std::vector<Figure> figures = soakFigures(answers.device, "device");
    for (Figure& figure : soakFigures(answers.client, "client")) figures.push_back(std::move(figure));
    return figures;
}

std::vector<Figure> fanOut() {
    lab::Lan lan;
    const lab::Host device = lan.addHost();
    const lab::Host client = lan.addHost();
    struct Medians3 {
        double cpu;
        double memory;
        double delivered;
    };
    std::vector<Medians3> byCount;
    for (const int viewers : kViewerCounts) {
        std::vector<double> cpu, memory, delivered;
        for (int round = 0; round < kFanOutRounds; ++round) {
            const BothAnswers answers = measureMany(device, client, fanningOut(viewers));
            cpu.push_back(answers.device[kCpuMs]);
            memory.push_back(answers.device[kViewersKiB]);
            delivered.push_back(answers.client[kDeliveredPercent]);
        }
        byCount.push_back({median(cpu), median(memory), median(delivered)});
    }

    std::vector<Figure> figures;
    const Medians3& one = byCount.front();
    for (size_t at = 0; at < byCount.size(); ++at) {
        const int viewers = kViewerCounts[at];
        const std::string prefix = "Fan-out to " + std::to_string(viewers) + ", ";
        const std::string linear = std::to_string(viewers) + " x one";
        // Growing no faster than the count: at most the count times the figure of one viewer.
        const Goal goal = viewers == 1 ? Goal{Goal::kReportOnly, 0} : Goal{Goal::kRatioAtMost, 1};
        const Medians3& these = byCount[at];
        figures.push_back({prefix + "device CPU", "ms", linear, {these.cpu, viewers * one.cpu}, goal});
        figures.push_back(
            {prefix + "memory the viewers took", "KiB", linear, {these.memory, viewers * one.memory}, goal});
        figures.push_back(
            {prefix + "frames delivered", "%", "all", {these.delivered, 100}, {Goal::kAtLeast, 100}});
    }
    return figures;
}

}  // namespace bench
