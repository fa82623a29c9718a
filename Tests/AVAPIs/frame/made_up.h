// Made-up frames that each side can check byte for byte from their number alone, a sender of both
// kinds and a receiver that checks what comes.
#pragma once

#include "AVAPIs/frame/frame_fixture.h"

namespace test::frame {

struct Info {
    uint32_t number;
    uint32_t size;
    uint32_t kind;
    uint32_t check;
};
static_assert(sizeof(Info) == 16);

inline uint32_t sizeOf(int kind, uint32_t n) {
    return kind == 0 ? 40 + (n * 397) % 2600 : 20 + (n * 31) % 300;
}

inline std::string frameOf(int kind, uint32_t n) {
    std::string data(sizeOf(kind, n), '\0');
    uint32_t state = n * 2654435761u + static_cast<uint32_t>(kind) + 1;
    for (char& byte : data) {
        state = state * 1103515245u + 12345u;
        byte = static_cast<char>(state >> 23);
    }
    return data;
}

inline Info infoOf(int kind, uint32_t n) {
    return {n, sizeOf(kind, n), static_cast<uint32_t>(kind), n ^ 0x5a5a5a5au};
}

/// Sends frame n of the kind, retrying while the server holds it back (a full resend buffer) and the
/// client's answers still free some of it.
inline int32_t sendFrame(int32_t av, int kind, uint32_t n) {
    const std::string data = frameOf(kind, n);
    const Info info = infoOf(kind, n);
    const auto send = kind == 0 ? avSendFrameData : avSendAudioData;
    int32_t result = AV_ER_EXCEED_MAX_SIZE;
    const bool taken = whileProgressing(
        [&] {
            result = send(av, data.data(), static_cast<int32_t>(data.size()), &info, sizeof info);
            return result != AV_ER_EXCEED_MAX_SIZE;
        },
        [av] {
            uint32_t held = 0;
            avServGetResendFrmCount(av, &held);
            return held;
        });
    return taken ? result : AV_ER_EXCEED_MAX_SIZE;
}

/// Sends frames of both kinds, retrying while the resend buffer is full.
inline void sendFrames(int32_t av, uint32_t video, uint32_t audio) {
    for (uint32_t n = 0; n < std::max(video, audio); ++n) {
        for (int kind = 0; kind < 2; ++kind) {
            if (n >= (kind == 0 ? video : audio)) continue;
            ASSERT_EQ(sendFrame(av, kind, n), 0) << (kind == 0 ? "video " : "audio ") << n;
        }
        std::this_thread::sleep_for(1ms);  // at a camera's pace
    }
}

/// Takes frames of both kinds until all came or nothing came for a while; each must be the next one.
struct Receiver {
    int32_t av;
    /// Video numbers without gaps, as resend keeps them; a reset or clean may leave a gap.
    bool gapless = true;
    std::vector<uint32_t> videoNumbers;
    uint32_t next[2] = {0, 0};
    uint32_t wrong = 0;
    uint32_t lost[2] = {0, 0};

    bool take(int kind) {
        std::vector<char> data(8192);
        Info info{};
        uint32_t index = 0;
        int32_t result = 0;
        if (kind == 0) {
            int32_t actual = 0, expected = 0, infoSize = 0;
            result = avRecvFrameData2(av, data.data(), static_cast<int32_t>(data.size()), &actual, &expected,
                                      reinterpret_cast<char*>(&info), sizeof info, &infoSize, &index);
        } else {
            result = avRecvAudioData(av, data.data(), static_cast<int32_t>(data.size()),
                                     reinterpret_cast<char*>(&info), sizeof info, &index);
        }
        if (result == AV_ER_LOSED_THIS_FRAME) {
            ++lost[kind];
            ++next[kind];
            return true;
        }
        if (result < 0) {
            EXPECT_EQ(result, AV_ER_DATA_NOREADY);
            return false;
        }
        // Audio that was skipped leaves a gap in the numbers; whatever comes must be intact and later.
        const uint32_t number = kind == 0 && gapless ? next[0] : info.number;
        const std::string want = frameOf(kind, number);
        const bool intact = info.number == number && info.kind == static_cast<uint32_t>(kind) &&
                            static_cast<size_t>(result) == want.size() && number >= next[kind] &&
                            std::equal(want.begin(), want.end(), data.begin()) &&
                            (kind != 0 || !gapless || index == number);
        if (kind == 0) videoNumbers.push_back(number);
        if (!intact && wrong++ < 5) ADD_FAILURE() << "kind " << kind << " frame " << number << " came wrong";
        next[kind] = number + 1;
        return true;
    }

    void takeUntil(uint32_t video, uint32_t audio) {
        auto stall = std::chrono::steady_clock::now() + 10s;
        while ((next[0] < video || next[1] < audio) && std::chrono::steady_clock::now() < stall) {
            const bool tookVideo = take(0);  // both kinds are asked each round
            const bool tookAudio = take(1);
            const bool any = tookVideo || tookAudio;
            if (any) {
                stall = std::chrono::steady_clock::now() + 10s;
            } else {
                std::this_thread::sleep_for(1ms);  // frames come without an event to wait on
            }
        }
    }
};

}  // namespace test::frame
