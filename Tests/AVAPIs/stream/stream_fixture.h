// A started AV connection on a real session, the server in a peer process (the device) and the client in
// the test's, with a link between them that may lose, repeat and reorder; and the made-up frames that the
// two sides stream, which each can check byte for byte from their number alone.
#pragma once

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <optional>
#include <thread>
#include <vector>

#include "AVAPIs/session/start_fixture.h"

namespace test {

enum class Kind : uint8_t { Video, Audio };

/// What a frame carries as its frame information: enough to tell it from any other.
struct MadeUpInfo {
    uint16_t codec;
    uint8_t flags;
    uint8_t kind;
    uint32_t number;
    uint32_t size;
    uint32_t check;
};
static_assert(sizeof(MadeUpInfo) == 16);

/// Frames of one to three packets for video, of one for audio, each of its own bytes.
inline uint32_t madeUpSize(Kind kind, uint32_t number) {
    return kind == Kind::Video ? 40 + (number * 397) % 2600 : 20 + (number * 31) % 300;
}

inline std::vector<char> madeUpFrame(Kind kind, uint32_t number) {
    std::vector<char> data(madeUpSize(kind, number));
    uint32_t state = number * 2654435761u + static_cast<uint32_t>(kind) + 1;
    for (char& byte : data) {
        state = state * 1103515245u + 12345u;
        byte = static_cast<char>(state >> 23);
    }
    return data;
}

inline MadeUpInfo madeUpInfo(Kind kind, uint32_t number) {
    return {0x4e,
            static_cast<uint8_t>(number % 30 == 0 ? 1 : 0),
            static_cast<uint8_t>(kind),
            number,
            madeUpSize(kind, number),
            number ^ 0x5a5a5a5au};
}

/// Queues the frame, waiting while the send queue is full; the first other answer.
inline int32_t sendMadeUp(int32_t av, Kind kind, uint32_t number) {
    const std::vector<char> data = madeUpFrame(kind, number);
    const MadeUpInfo info = madeUpInfo(kind, number);
    const auto send = kind == Kind::Video ? avSendFrameData : avSendAudioData;
    for (;;) {
        const int32_t result = send(av, data.data(), static_cast<int32_t>(data.size()), &info, sizeof info);
        if (result != AV_ER_EXCEED_MAX_SIZE) return result;
        std::this_thread::sleep_for(1ms);  // the queue has no event to wait on
    }
}

/// The frames of both kinds that one side takes, checked against what the other made up. With resend every
/// frame must come once, in order, byte for byte; without, what comes must be intact and in order, and
/// what does not is counted by its code.
class MadeUpReceiver {
public:
    struct Options {
        bool resend = true;
        /// Asks for each frame first with a buffer one byte short of it.
        bool squeeze = false;
    };

    explicit MadeUpReceiver(int32_t av, const Options& options) : av_(av), options_(options) {}
    explicit MadeUpReceiver(int32_t av) : MadeUpReceiver(av, Options{}) {}

    /// Takes what waits; false when nothing did. A code other than those that a stream may give ends it.
    bool poll() {
        bool took = false;
        for (const Kind kind : {Kind::Video, Kind::Audio}) {
            const int32_t result = take(kind);
            if (result >= 0 || (!options_.resend && givenUp(result))) {
                took = true;
            } else if (result != AV_ER_DATA_NOREADY) {
                fate_ = result;
            }
        }
        return took;
    }

    /// Takes frames until this many of each kind came or were given up, the stream ends or it stalls.
    void takeUntil(uint32_t video, uint32_t audio, std::chrono::milliseconds patience) {
        takeWhile(
            [&] {
                return options_.resend ? next_[0] < video || next_[1] < audio
                                       : intact_[0] + intact_[1] + incomplete_ + lost_ < video + audio;
            },
            patience);
    }

    /// Takes frames until the frame of this number came, the stream ends or it stalls.
    void takeThrough(Kind kind, uint32_t number, std::chrono::milliseconds patience) {
        const int k = static_cast<int>(kind);
        takeWhile([&] { return numbers_[k].empty() || numbers_[k].back() < number; }, patience);
    }

    /// The patience is for a stall, not for the whole stream: each frame taken renews it, so that a slow
    /// machine only takes longer and a stream that stops still fails.
    template <class Condition>
    void takeWhile(Condition more, std::chrono::milliseconds patience) {
        auto deadline = std::chrono::steady_clock::now() + patience;
        while (!fate_ && std::chrono::steady_clock::now() < deadline && more()) {
            if (poll()) {
                deadline = std::chrono::steady_clock::now() + patience;
            } else {
                std::this_thread::sleep_for(1ms);  // frames come without an event to wait on
            }
        }
    }

    uint32_t taken(Kind kind) const { return next_[static_cast<int>(kind)]; }
    uint32_t intact(Kind kind) const { return intact_[static_cast<int>(kind)]; }
    /// The numbers of the first and the last intact frame.
    uint32_t first(Kind kind) const { return numbers_[static_cast<int>(kind)].front(); }
    uint32_t last(Kind kind) const { return numbers_[static_cast<int>(kind)].back(); }
    /// The intact frames from this number on.
    uint32_t intactFrom(Kind kind, uint32_t number) const {
        const std::vector<uint32_t>& numbers = numbers_[static_cast<int>(kind)];
        return static_cast<uint32_t>(numbers.end() -
                                     std::lower_bound(numbers.begin(), numbers.end(), number));
    }
    uint32_t incomplete() const { return incomplete_; }
    uint32_t lost() const { return lost_; }
    uint32_t squeezed() const { return squeezed_; }
    uint32_t wrong() const { return wrong_; }
    std::optional<int32_t> fate() const { return fate_; }

private:
    static bool givenUp(int32_t result) {
        return result == AV_ER_INCOMPLETE_FRAME || result == AV_ER_LOSED_THIS_FRAME;
    }

    int32_t receive(Kind kind, std::vector<char>& data, int32_t room, MadeUpInfo& info, int32_t& infoSize,
                    uint32_t& index) {
        int32_t actual = 0, expected = 0;
        if (kind == Kind::Video) {
            return avRecvFrameData2(av_, data.data(), room, &actual, &expected,
                                    reinterpret_cast<char*>(&info), sizeof info, &infoSize, &index);
        }
        infoSize = sizeof info;
        return avRecvAudioData(av_, data.data(), room, reinterpret_cast<char*>(&info), sizeof info, &index);
    }

    int32_t take(Kind kind) {
        const int k = static_cast<int>(kind);
        std::vector<char>& data = data_;
        MadeUpInfo info{};
        int32_t infoSize = 0;
        uint32_t index = 0;
        if (options_.squeeze && options_.resend) {
            const auto room = static_cast<int32_t>(madeUpSize(kind, next_[k])) - 1;
            const int32_t squeezed = receive(kind, data, room, info, infoSize, index);
            if (squeezed != AV_ER_BUFPARA_MAXSIZE_INSUFF) {
                if (squeezed >= 0)
                    fail(kind, next_[k], "fitted into a buffer one byte short", squeezed, info, index);
                return squeezed;
            }
            ++squeezed_;
        }
        const int32_t result = receive(kind, data, static_cast<int32_t>(data.size()), info, infoSize, index);
        if (givenUp(result)) {
            (result == AV_ER_INCOMPLETE_FRAME ? incomplete_ : lost_)++;
            ++next_[k];
        }
        if (result < 0) return result;
        // Without resend a frame's place may go to a given-up one, so only its own number can tell it.
        const uint32_t number = options_.resend ? next_[k] : info.number;
        const std::vector<char> want = madeUpFrame(kind, number);
        const bool inOrder =
            options_.resend ? index == number : numbers_[k].empty() || number > numbers_[k].back();
        const bool intact = infoSize == sizeof info && info.number == number &&
                            info.kind == static_cast<uint8_t>(kind) && inOrder &&
                            static_cast<size_t>(result) == want.size() &&
                            std::equal(want.begin(), want.end(), data.begin());
        ++next_[k];
        if (intact) {
            ++intact_[k];
            numbers_[k].push_back(number);
        } else {
            fail(kind, number, "came wrong", result, info, index);
        }
        return result;
    }

    void fail(Kind kind, uint32_t expected, const char* what, int32_t result, const MadeUpInfo& info,
              uint32_t index) {
        if (wrong_++ < 5) {
            ADD_FAILURE() << (kind == Kind::Video ? "video " : "audio ") << expected << " " << what
                          << ": number " << info.number << ", index " << index << ", " << result << " bytes";
        }
    }

    int32_t av_;
    Options options_;
    std::vector<char> data_ = std::vector<char>(64 * 1024);
    uint32_t next_[2] = {0, 0};
    uint32_t intact_[2] = {0, 0};
    std::vector<uint32_t> numbers_[2];
    uint32_t incomplete_ = 0;
    uint32_t lost_ = 0;
    uint32_t squeezed_ = 0;
    uint32_t wrong_ = 0;
    std::optional<int32_t> fate_;
};

struct StreamOptions {
    std::optional<lab::Impairment> link;
    AvSecurityMode mode = AV_SECURITY_SIMPLE;
    int32_t resend = 1;
    /// The client's receive buffer in KB, 0 for the library's own.
    uint32_t clientBufferKb = 0;
};

/// Both ends of a started connection. The server's script runs in the device once both have started;
/// when it returns the device stops its connection. Its channel is the test's own line to the device.
class StreamPair {
public:
    using Script = std::function<void(int32_t av, lab::Channel& test)>;
    /// A script that also needs the device's session.
    using SessionScript = std::function<void(int32_t av, int32_t sid, lab::Channel& test)>;

    StreamPair(const StreamOptions& options, const Script& script)
        : StreamPair(options,
                     SessionScript([script](int32_t av, int32_t, lab::Channel& test) { script(av, test); })) {
    }

    StreamPair(const StreamOptions& options, const SessionScript& script)
        : pair_({.role = lab::Role::Client, .link = options.link},
                [options, script](int32_t sid, lab::Channel& test) {
                    EXPECT_EQ(avInitialize(4), 4);
                    const AVServStartInConfig in = serverConfig(sid, options.mode, 15, options.resend);
                    AVServStartOutConfig out{};
                    out.cb = sizeof(out);
                    const int32_t av = avServStartEx(&in, &out);
                    test.send(av);
                    if (av >= 0) {
                        script(av, sid, test);
                        avServStop(av);
                    }
                    EXPECT_EQ(avDeInitialize(), 0);
                }) {
        EXPECT_EQ(avInitialize(4), 4);
        if (options.clientBufferKb != 0) avClientSetMaxBufSize(options.clientBufferKb);
        AVClientStartInConfig in = clientConfig(sid(), options.mode, "admin", "right password", 15);
        in.resend = options.resend;
        out_.cb = sizeof(out_);
        client_ = avClientStartEx(&in, &out_);
        server_ = device().receive<int32_t>();
    }
    StreamPair(const StreamPair&) = delete;
    StreamPair& operator=(const StreamPair&) = delete;
    ~StreamPair() {
        if (client_ >= 0) avClientStop(client_);
        avDeInitialize();
    }

    int32_t sid() const { return pair_.sid(); }
    int32_t client() const { return client_; }
    /// The server's index, or its start's code.
    int32_t server() const { return server_; }
    const AVClientStartOutConfig& agreed() const { return out_; }
    lab::Channel& device() { return pair_.peer(); }
    /// The device's process, which a test may kill.
    Peer& deviceProcess() { return pair_.peer(); }
    lab::Link& link() const { return pair_.link(); }

private:
    Pair pair_;
    AVClientStartOutConfig out_{};
    int32_t client_ = -1;
    int32_t server_ = -1;
};

}  // namespace test
