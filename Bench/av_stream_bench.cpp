// Both protocols carry the same frames by the same clock: each side is one process on its own host, and the
// sender stamps every frame with the time of day, which the receiver, on the same machine, reads again.
#include "av_stream_bench.h"

#include <srt/srt.h>
#include <sys/resource.h>
#include <sys/time.h>
#include <syslog.h>

#include <algorithm>
#include <array>
#include <cstring>
#include <map>
#include <memory>
#include <optional>
#include <span>
#include <thread>

#include "av_login.h"
#include "networks.h"
#include "node.h"
#include "pelx/av.h"
#include "udp_socket.h"

namespace bench {
namespace {

constexpr int kRounds = 3;
constexpr int kFramesPerSecond = 30;
constexpr int64_t kBitsPerSecond = 4'000'000;
constexpr auto kStreamTime = 10s;
/// Frames that have not arrived this long after the last was sent count as lost.
constexpr auto kDrainTime = 2s;
constexpr auto kIdleTime = 4s;
constexpr auto kSettlingTime = 500ms;

/// Each packet passes both hosts' links: 10 ms on each gives a round trip of 40 ms, and loss on one of
/// them alone 5% each way.
constexpr lab::Impairment kLossyLink{.loss = 0.05, .delay = 10ms};
constexpr lab::Impairment kCleanLink{.delay = 10ms};

/// Both sides connect over clean links and stream over the stream's: the connect is not what is measured.
/// Each link meets the other side once before it connects, and once when it has.
constexpr int kConnectedMeeting = 2;

/// A rate is sustained when every frame arrives, 99% of them within this.
constexpr double kSustainedDelayMs = 500;
constexpr auto kRampStepTime = 5s;
constexpr int64_t kRampFirstBitsPerSecond = 4'000'000;
constexpr int kRampSteps = 6;

/// As the lab describes SRT's use: live mode, AES-128, 200 ms of latency.
constexpr int kSrtLatencyMs = 200;
constexpr int kSrtKeyBytes = 16;
constexpr int kSrtLivePayload = 1316;
constexpr uint16_t kSrtPort = 40000;
/// The camera sample's resend buffer, as an application that streams this fast sets it.
constexpr uint32_t kResendBufferKb = 2048;

/// A frame receive never waits, and a full send queue is not signalled, so both are looked at this often.
constexpr auto kReceivePoll = 1ms;
constexpr auto kQueueFullPause = 1ms;
constexpr size_t kFrameRoom = size_t{1} << 20;

/// What travels with every frame.
struct Stamp {
    uint32_t number;
    uint32_t reserved;
    uint64_t sentUs;
};

uint64_t nowMicroseconds() {
    timeval now{};
    gettimeofday(&now, nullptr);
    return static_cast<uint64_t>(now.tv_sec) * 1'000'000u + static_cast<uint64_t>(now.tv_usec);
}

/// One direction of frames between the two sides. The constructor returns once both can stream.
class FrameLink {
public:
    virtual ~FrameLink() = default;
    virtual void send(std::span<const char> frame, const Stamp& stamp) = 0;
    /// The stamp of the next whole frame, or nothing once the deadline has passed.
    virtual std::optional<Stamp> receive(Clock::time_point deadline) = 0;
};

using OpenLink = std::unique_ptr<FrameLink> (*)(const Side& side);

/// Our AV connection over DTLS, with resend, on a session of the LAN.
class AvLink : public FrameLink {
public:
    explicit AvLink(const Side& side) : isDevice_(side.isDevice) {
        if (isDevice_) lab::goOnLan();
        side.meet();
        sid_ = lab::succeeded(isDevice_ ? lab::acceptClient() : lab::connectTo(), "the connect");
        require(avInitialize(1) >= 0, "starting AV");
        av_ = isDevice_ ? acceptLogin() : logIn();
        require(av_ >= 0, "the AV start");
        side.meet();
    }

    ~AvLink() override {
        if (isDevice_) {
            avServStop(av_);
        } else {
            avClientStop(av_);
        }
        avDeInitialize();
        PELX_Session_Close(sid_);
    }

    void send(std::span<const char> frame, const Stamp& stamp) override {
        int32_t result = 0;
        while ((result = avSendFrameData(av_, frame.data(), static_cast<int32_t>(frame.size()), &stamp,
                                         sizeof stamp)) == AV_ER_EXCEED_MAX_SIZE) {
            std::this_thread::sleep_for(kQueueFullPause);
        }
        require(result >= 0, "a frame send");
    }

    std::optional<Stamp> receive(Clock::time_point deadline) override {
        if (buffer_.empty()) buffer_.resize(kFrameRoom);
        while (Clock::now() < deadline) {
            Stamp stamp{};
            int32_t size = 0, expected = 0, stampSize = 0;
            uint32_t index = 0;
            const int32_t result =
                avRecvFrameData2(av_, buffer_.data(), static_cast<int32_t>(buffer_.size()), &size, &expected,
                                 reinterpret_cast<char*>(&stamp), sizeof stamp, &stampSize, &index);
            if (result >= 0 && stampSize == sizeof stamp) return stamp;
            require(result >= 0 || result == AV_ER_DATA_NOREADY || result == AV_ER_INCOMPLETE_FRAME ||
                        result == AV_ER_LOSED_THIS_FRAME,
                    "a frame receive");
            if (result == AV_ER_DATA_NOREADY) std::this_thread::sleep_for(kReceivePoll);
        }
        return std::nullopt;
    }

private:
    int32_t acceptLogin() const {
        const int32_t av = acceptAvLogin(sid_);
        if (av >= 0) avServSetResendSize(av, kResendBufferKb);
        return av;
    }

    int32_t logIn() const { return logInToAv(sid_); }

    const lab::Core core_;
    bool isDevice_;
    int32_t sid_ = -1;
    int32_t av_ = -1;
    /// Taken by the receiving side alone: the sender's memory is measured, and SRT's sender holds none.
    std::vector<char> buffer_;
};

/// Every packet of a frame says which part of which frame it is.
struct SrtChunkHead {
    Stamp stamp;
    uint16_t index;
    uint16_t count;
};

class SrtLink : public FrameLink {
public:
    explicit SrtLink(const Side& side) {
        srt_startup();
        srt_setloglevel(LOG_ERR);  // it warns of every receive that times out
        socket_ = srt_create_socket();
        setOption(SRTO_PASSPHRASE, kBenchPassword, sizeof kBenchPassword - 1);
        setOption(SRTO_PBKEYLEN, &kSrtKeyBytes, sizeof kSrtKeyBytes);
        setOption(SRTO_LATENCY, &kSrtLatencyMs, sizeof kSrtLatencyMs);
        const int patienceMs = 100;
        setOption(SRTO_RCVTIMEO, &patienceMs, sizeof patienceMs);
        const sockaddr_in device = lab::toAddress({side.isDevice ? "0.0.0.0" : side.otherAddress, kSrtPort});
        const auto* address = reinterpret_cast<const sockaddr*>(&device);
        if (side.isDevice) {
            require(srt_bind(socket_, address, sizeof device) == 0 && srt_listen(socket_, 1) == 0,
                    "SRT's listen");
            side.meet();
            const SRTSOCKET listener = socket_;
            socket_ = srt_accept(listener, nullptr, nullptr);
            require(socket_ != SRT_INVALID_SOCK, "SRT's accept");
            // Accepted is not yet connected: when its answer to the caller is lost, the listener answers the
            // caller's repeated handshake, so it stays until the caller is connected too.
            side.meet();
            srt_close(listener);
        } else {
            side.meet();
            require(srt_connect(socket_, address, sizeof device) != SRT_ERROR, "SRT's connect");
            side.meet();
        }
    }

    ~SrtLink() override {
        srt_close(socket_);
        srt_cleanup();
    }

    void send(std::span<const char> frame, const Stamp& stamp) override {
        constexpr size_t kRoom = kSrtLivePayload - sizeof(SrtChunkHead);
        const auto count = static_cast<uint16_t>((frame.size() + kRoom - 1) / kRoom);
        std::array<char, kSrtLivePayload> packet{};
        for (uint16_t index = 0; index < count; ++index) {
            const SrtChunkHead head{stamp, index, count};
            const size_t size = std::min(kRoom, frame.size() - index * kRoom);
            std::memcpy(packet.data(), &head, sizeof head);
            std::memcpy(packet.data() + sizeof head, frame.data() + index * kRoom, size);
            require(srt_send(socket_, packet.data(), static_cast<int>(sizeof head + size)) >= 0,
                    "SRT's send");
        }
    }

    std::optional<Stamp> receive(Clock::time_point deadline) override {
        std::array<char, kSrtLivePayload> packet{};
        while (Clock::now() < deadline) {
            if (srt_recv(socket_, packet.data(), packet.size()) < static_cast<int>(sizeof(SrtChunkHead)))
                continue;
            SrtChunkHead head{};
            std::memcpy(&head, packet.data(), sizeof head);
            if (++chunks_[head.stamp.number] < head.count) continue;
            chunks_.erase(head.stamp.number);
            return head.stamp;
        }
        return std::nullopt;
    }

private:
    void setOption(SRT_SOCKOPT option, const void* value, size_t size) const {
        require(srt_setsockflag(socket_, option, value, static_cast<int>(size)) == 0,
                "setting SRT's options");
    }

    SRTSOCKET socket_;
    /// Frames partly received: the chunks of each that have come.
    std::map<uint32_t, int> chunks_;
};

std::unique_ptr<FrameLink> openAv(const Side& side) {
    return std::make_unique<AvLink>(side);
}

std::unique_ptr<FrameLink> openSrt(const Side& side) {
    return std::make_unique<SrtLink>(side);
}

struct Stream {
    int64_t bitsPerSecond;
    Clock::duration length;
    bool idleFirst;
    /// The device's link while it streams.
    lab::Impairment link;

    int frames() const { return static_cast<int>(secondsOf(length) * kFramesPerSecond); }
};

/// What each side answers, in its Answers.
enum DeviceAnswer { kCpuPercent, kPrivateMiB, kIdleWakeUps };
enum ClientAnswer { kDeliveredPercent, kMedianDelayMs, kWorstPercentileDelayMs };

/// Of all this process's threads, while nothing is sent. Each sleep ends in one wake-up.
double idleWakeUpsPerSecond() {
    std::this_thread::sleep_for(kSettlingTime);
    rusage before{};
    getrusage(RUSAGE_SELF, &before);
    std::this_thread::sleep_for(kIdleTime);
    rusage after{};
    getrusage(RUSAGE_SELF, &after);
    const long ofThisThread = 1;
    return static_cast<double>(after.ru_nvcsw - before.ru_nvcsw - ofThisThread) / secondsOf(kIdleTime);
}

Answers sendFrames(FrameLink& link, const Side& side, const Stream& stream) {
    const double idle = stream.idleFirst ? idleWakeUpsPerSecond() : 0;
    side.meet();
    const size_t frameBytes = stream.bitsPerSecond / 8 / kFramesPerSecond;
    std::vector<char> frame(frameBytes, 'v');
    const double cpuBefore = cpuSeconds();
    const auto start = Clock::now();
    auto turn = start;
    for (uint32_t number = 0; number < static_cast<uint32_t>(stream.frames()); ++number) {
        std::this_thread::sleep_until(turn);
        link.send(frame, {number, 0, nowMicroseconds()});
        turn += std::chrono::microseconds(1'000'000 / kFramesPerSecond);
    }
    const double cpuPercent = 100 * (cpuSeconds() - cpuBefore) / secondsOf(Clock::now() - start);
    const double memory = privateMebibytes();
    side.meet();
    return {cpuPercent, memory, idle};
}

double percentile(std::vector<double> values, double fraction) {
    if (values.empty()) return 0;
    std::sort(values.begin(), values.end());
    return values[std::min(values.size() - 1, static_cast<size_t>(fraction * values.size()))];
}

Answers receiveFrames(FrameLink& link, const Side& side, const Stream& stream) {
    side.meet();
    const auto deadline = Clock::now() + stream.length + kDrainTime;
    std::vector<bool> seen(stream.frames());
    std::vector<double> delays;
    while (delays.size() < seen.size()) {
        const std::optional<Stamp> stamp = link.receive(deadline);
        if (!stamp) break;
        if (stamp->number >= seen.size() || seen[stamp->number]) continue;
        seen[stamp->number] = true;
        delays.push_back(1e-3 * static_cast<double>(nowMicroseconds() - stamp->sentUs));
    }
    side.meet();
    return {100.0 * static_cast<double>(delays.size()) / static_cast<double>(seen.size()),
            percentile(delays, 0.5), percentile(delays, 0.99)};
}

PlayMany streaming(OpenLink open, const Stream& stream) {
    return [open, stream](const Side& side) {
        const std::unique_ptr<FrameLink> link = open(side);
        return side.isDevice ? sendFrames(*link, side, stream) : receiveFrames(*link, side, stream);
    };
}

/// The medians of several runs of each, taken by turns.
struct Runs {
    std::vector<BothAnswers> ours;
    std::vector<BothAnswers> peer;

    Medians of(Answers BothAnswers::*side, int index) const {
        const auto pick = [&](const std::vector<BothAnswers>& runs) {
            std::vector<double> values;
            for (const BothAnswers& run : runs) values.push_back((run.*side)[index]);
            return median(values);
        };
        return {pick(ours), pick(peer)};
    }
};

BothAnswers run(const lab::Host& device, const lab::Host& client, OpenLink open, const Stream& stream) {
    const BothAnswers answers = measureMany(device, client, streaming(open, stream), [&](int meetings) {
        if (meetings == kConnectedMeeting) device.link().set(stream.link);
    });
    device.link().set(kCleanLink);
    return answers;
}

Runs runBoth(const lab::Host& device, const lab::Host& client, const Stream& stream, int rounds) {
    Runs runs;
    for (int round = 0; round < rounds; ++round) {
        runs.ours.push_back(run(device, client, openAv, stream));
        runs.peer.push_back(run(device, client, openSrt, stream));
    }
    return runs;
}

/// The figures of one link, judged by the goals when `judged`, else only reported.
std::vector<Figure> streamFigures(const Runs& runs, const std::string& link, bool judged) {
    const auto goal = [judged](Goal wanted) { return judged ? wanted : Goal{Goal::kReportOnly, 0}; };
    const std::string prefix = "4 Mbit/s, " + link + ", ";
    return {
        {prefix + "frames delivered", "%", "SRT", runs.of(&BothAnswers::client, kDeliveredPercent),
         goal({Goal::kAtLeast, 100})},
        {prefix + "frame delay, median", "ms", "SRT", runs.of(&BothAnswers::client, kMedianDelayMs),
         goal({Goal::kAtMost, 60})},
        {prefix + "frame delay, 99th pct", "ms", "SRT",
         runs.of(&BothAnswers::client, kWorstPercentileDelayMs), goal({Goal::kAtMost, 250})},
        {prefix + "sender CPU", "% core", "SRT", runs.of(&BothAnswers::device, kCpuPercent),
         goal({Goal::kRatioAtMost, 1})},
        {prefix + "sender private memory", "MiB", "SRT", runs.of(&BothAnswers::device, kPrivateMiB),
         goal({Goal::kRatioAtMost, 1})},
    };
}

bool sustained(const BothAnswers& run) {
    return run.client[kDeliveredPercent] >= 100 && run.client[kWorstPercentileDelayMs] <= kSustainedDelayMs;
}

/// Doubles the rate until a run loses a frame or lags: the last rate that held, in Mbit/s.
double highestSustained(const lab::Host& device, const lab::Host& client, OpenLink open) {
    double highest = 0;
    int64_t rate = kRampFirstBitsPerSecond;
    for (int step = 0; step < kRampSteps; ++step, rate *= 2) {
        if (!sustained(run(device, client, open, {rate, kRampStepTime, false, kLossyLink}))) break;
        highest = static_cast<double>(rate) / 1e6;
    }
    return highest;
}

}  // namespace

std::vector<Figure> avStream() {
    lab::Lan lan;
    const lab::Host device = lan.addHost({.link = kCleanLink});
    const lab::Host client = lan.addHost({.link = kCleanLink});

    const Runs lossy = runBoth(device, client, {kBitsPerSecond, kStreamTime, true, kLossyLink}, kRounds);
    const Runs clean = runBoth(device, client, {kBitsPerSecond, kStreamTime, false, kCleanLink}, kRounds);

    std::vector<Figure> figures = streamFigures(lossy, "5% loss", true);
    figures.push_back({"Idle AV connection",
                       "wake-ups/s",
                       "SRT",
                       lossy.of(&BothAnswers::device, kIdleWakeUps),
                       {Goal::kRatioAtMost, 1}});
    for (Figure& figure : streamFigures(clean, "no loss", false)) figures.push_back(std::move(figure));
    figures.push_back({"Highest rate sustained through 5% loss",
                       "Mbit/s",
                       "SRT",
                       {highestSustained(device, client, openAv), highestSustained(device, client, openSrt)},
                       {Goal::kReportOnly, 0}});
    return figures;
}

}  // namespace bench
