// One AV connection with resend on a LAN, whose send queue is raised to take a whole large frame. The
// device queues the frames at once; the viewer is timed from its first look until the last frame is whole.
#include "av_large_frame_bench.h"

#include <thread>
#include <vector>

#include "av_login.h"
#include "networks.h"
#include "node.h"
#include "pelx/av.h"

namespace bench {
namespace {

constexpr int kRounds = 3;
constexpr uint32_t kMiB = 1024 * 1024;
constexpr uint32_t kTotalBytes = 16 * kMiB;
/// Room for the whole of what is queued, and then some.
constexpr uint32_t kResendBufferKb = 2 * kTotalBytes / 1024;
constexpr auto kReceivePoll = 1ms;
constexpr auto kQueueFullPause = 1ms;
constexpr auto kPatience = 120s;

/// The seconds until `frames` frames of `frameBytes` each have reached the viewer.
Play sending(uint32_t frames, uint32_t frameBytes) {
    return [=](const Side& side) -> double {
        const lab::Core core;
        if (side.isDevice) lab::goOnLan();
        side.meet();
        const int32_t sid =
            lab::succeeded(side.isDevice ? lab::acceptClient() : lab::connectTo(), "the connect");
        require(avInitialize(1) >= 0, "starting AV");
        const int32_t av = side.isDevice ? acceptAvLogin(sid) : logInToAv(sid);
        require(av >= 0, "the AV start");
        if (side.isDevice) avServSetResendSize(av, kResendBufferKb);
        side.meet();
        double seconds = 0;
        if (side.isDevice) {
            const std::vector<char> frame(frameBytes, 'f');
            for (uint32_t n = 0; n < frames; ++n) {
                int32_t result = 0;
                while ((result = avSendFrameData(av, frame.data(), static_cast<int32_t>(frame.size()),
                                                 nullptr, 0)) == AV_ER_EXCEED_MAX_SIZE) {
                    std::this_thread::sleep_for(kQueueFullPause);
                }
                require(result >= 0, "a frame send");
            }
        } else {
            std::vector<char> buffer(frameBytes);
            char info[64];
            const auto began = Clock::now();
            uint32_t whole = 0;
            while (whole < frames) {
                require(Clock::now() - began < kPatience, "the frames' arrival");
                int32_t size = 0, expected = 0, infoSize = 0;
                uint32_t index = 0;
                const int32_t result =
                    avRecvFrameData2(av, buffer.data(), static_cast<int32_t>(buffer.size()), &size, &expected,
                                     info, sizeof info, &infoSize, &index);
                require(result >= 0 || result == AV_ER_DATA_NOREADY, "a frame receive");
                if (result == static_cast<int32_t>(frameBytes)) ++whole;
                if (result == AV_ER_DATA_NOREADY) std::this_thread::sleep_for(kReceivePoll);
            }
            seconds = secondsOf(Clock::now() - began);
        }
        side.meet();
        if (side.isDevice) {
            avServStop(av);
        } else {
            avClientStop(av);
        }
        avDeInitialize();
        PELX_Session_Close(sid);
        return seconds;
    };
}

}  // namespace

std::vector<Figure> avLargeFrame() {
    lab::Lan lan;
    const lab::Host device = lan.addHost();
    const lab::Host client = lan.addHost();
    const Medians medians = compare(
        kRounds, [&] { return measure(device, client, sending(1, kTotalBytes)); },
        [&] { return measure(device, client, sending(kTotalBytes / kMiB, kMiB)); });
    return {{"AV, one frame of 16 MiB, until whole",
             "s",
             "16 frames of 1 MiB",
             medians,
             {Goal::kRatioAtMost, 2}}};
}

}  // namespace bench
