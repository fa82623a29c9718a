// The stress program's AV calls: a viewer that starts, watches and stops on any session, and the calls
// on AV indexes that are live, stopped or made up, with each frame checked. The workers' threads.
#include "workers.h"

#include <cstring>
#include <string>
#include <vector>

#include "choices.h"
#include "pelx/av.h"
#include "plan.h"

namespace stress {

namespace {

void checkFrame(World& world, const char* data, int32_t size, const FrameInfo& info, int32_t infoSize) {
    if (infoSize != sizeof info) return;
    const std::vector<char> expected = frameBytes(info.number);
    if (info.size != frameSize(info.number) || info.check != (info.number ^ 0xA5A5A5A5u) ||
        static_cast<size_t>(size) != expected.size() ||
        std::memcmp(data, expected.data(), expected.size()) != 0) {
        world.wrong("video frame " + std::to_string(info.number) + " of " + std::to_string(size) + " bytes");
        return;
    }
    world.frames.fetch_add(1, std::memory_order_relaxed);
}

/// One of the calls on an AV index that a viewer makes while it watches.
void callOnIndex(World& world, Activity& activity, std::mt19937& random, int32_t av) {
    static thread_local std::vector<char> frame(64 * 1024);
    FrameInfo info{};
    switch (uniform(random, 0, 8)) {
        case 0:
        case 1:
        case 2: {
            int32_t actual = 0, expected = 0, infoSize = 0;
            uint32_t number = 0;
            const Timed call(activity, "avRecvFrameData2", kQuick);
            const int32_t size = avRecvFrameData2(
                av, orNull(random, frame.data()), sizeFor(random, static_cast<int32_t>(frame.size())),
                &actual, &expected, orNull(random, reinterpret_cast<char*>(&info)),
                sizeFor(random, sizeof info), &infoSize, &number);
            if (size > 0 && actual == size) checkFrame(world, frame.data(), size, info, infoSize);
            break;
        }
        case 3: {
            const Timed call(activity, "avCheckAudioBuf", kQuick);
            avCheckAudioBuf(av);
            char audio[512];
            avRecvAudioData(av, orNull(random, audio), sizeFor(random, sizeof audio), nullptr, 0, nullptr);
            break;
        }
        case 4: {
            st_AvStatus status{};
            const Timed call(activity, "avStatusCheck", kQuick);
            avStatusCheck(av, orNull(random, &status));
            avClientRecvBufUsageRate(av);
            break;
        }
        case 5: {
            const Timed call(activity, "avClientCleanBuf", kQuick);
            switch (uniform(random, 0, 2)) {
                case 0:
                    avClientCleanBuf(av);
                    break;
                case 1:
                    avClientCleanVideoBuf(av);
                    break;
                default:
                    avClientCleanLocalBuf(av);
                    break;
            }
            break;
        }
        case 6: {
            uint32_t type = 0;
            char message[256];
            const auto timeout = static_cast<uint32_t>(uniform(random, 0, 50));
            const Timed call(activity, "avRecvIOCtrl", milliseconds(timeout));
            avRecvIOCtrl(av, &type, orNull(random, message), sizeFor(random, sizeof message), timeout);
            break;
        }
        case 7: {
            const Timed call(activity, "avSendIOCtrlExit", kQuick);
            avSendIOCtrlExit(av);
            break;
        }
        default: {
            // A server's calls on a client's index, or on no index at all.
            const FrameInfo made = frameInfo(1);
            const Timed call(activity, "avSendFrameData and avServStop", kQuick);
            avSendFrameData(av, orNull(random, frame.data()), sizeFor(random, 4096), orNull(random, &made),
                            sizeFor(random, sizeof made));
            if (chance(random, 0.1)) avServStop(av);
            break;
        }
    }
    world.calls.fetch_add(1, std::memory_order_relaxed);
}

}  // namespace

void watchVideo(World& world, Activity& activity, std::mt19937& random) {
    if (chance(random, 0.5)) {
        AVClientStartInConfig in{};
        in.cb = chance(random, 0.95) ? sizeof in : 8;
        in.pelx_session_id = static_cast<uint32_t>(world.sessions.pick(random));
        in.pelx_channel_id = channelFor(random, kAvChannel);
        in.timeout_sec = static_cast<uint32_t>(uniform(random, 1, 3));
        in.account_or_identity = kAccount;
        in.password_or_token = chance(random, 0.9) ? kPassword : "wrong";
        in.resend = 1;
        in.security_mode = chance(random, 0.5) ? AV_SECURITY_SIMPLE : AV_SECURITY_AUTO;
        AVClientStartOutConfig out{};
        out.cb = sizeof out;
        int32_t av = 0;
        {
            const Timed call(activity, "avClientStartEx", milliseconds(in.timeout_sec * 1000));
            av = avClientStartEx(&in, orNull(random, &out));
        }
        if (av < 0) {
            pause(random, 50);
            return;
        }
        world.avIndexes.put(av, random);
        const auto end = std::chrono::steady_clock::now() + milliseconds(uniform(random, 100, 2000));
        while (!world.ending && std::chrono::steady_clock::now() < end) {
            callOnIndex(world, activity, random, chance(random, 0.8) ? av : world.avIndexes.pick(random));
            std::this_thread::sleep_for(1ms);  // frames come without an event to wait on
        }
        if (chance(random, 0.8)) {
            const Timed call(activity, "avClientStop", kQuick);
            avClientStop(av);
        }
    } else if (chance(random, 0.7)) {
        callOnIndex(world, activity, random, world.avIndexes.pick(random));
    } else {
        const Timed call(activity, "avClientStop/Exit", kQuick);
        if (chance(random, 0.5)) {
            avClientStop(world.avIndexes.pick(random));
        } else {
            avClientExit(world.sessions.pick(random), channelFor(random, kAvChannel));
        }
    }
}

}  // namespace stress
