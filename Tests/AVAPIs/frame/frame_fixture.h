// Connections on the frame protocol of older peers. Two current peers speak it through a bridge that
// rewrites the head version of every datagram they exchange; a hand-made peer plays either side byte by
// byte where a current peer never would (reliable audio, lies).
#pragma once

#include <atomic>
#include <cstring>
#include <future>
#include <optional>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "AVAPIs/av_fixture.h"
#include "message/head.h"

namespace test::frame {

inline constexpr uint32_t kServerType = 0x11223344;
inline constexpr uint16_t kCurrentVersion = 11;

inline int32_t password(const char* account, char* out, uint32_t size) {
    if (std::strcmp(account, "admin") != 0) return -1;
    std::snprintf(out, size, "%s", "secret");
    return 0;
}
inline int32_t noToken(const char*, char*, uint32_t) {
    return -1;
}

inline AVServStartInConfig serverConfig(int32_t sid, int32_t resend) {
    AVServStartInConfig in{};
    in.cb = sizeof(in);
    in.pelx_session_id = static_cast<uint32_t>(sid);
    in.pelx_channel_id = kAvChannel;
    in.timeout_sec = 10;
    in.server_type = kServerType;
    in.resend = resend;
    in.security_mode = AV_SECURITY_SIMPLE;
    in.password_auth = password;
    in.token_auth = noToken;
    return in;
}

inline int32_t startServer(int32_t sid, int32_t resend) {
    const AVServStartInConfig in = serverConfig(sid, resend);
    AVServStartOutConfig out{};
    out.cb = sizeof(out);
    return avServStartEx(&in, &out);
}

inline int32_t startClient(int32_t sid, int32_t resend, AVClientStartOutConfig* agreed = nullptr) {
    AVClientStartInConfig in{};
    in.cb = sizeof(in);
    in.pelx_session_id = static_cast<uint32_t>(sid);
    in.pelx_channel_id = kAvChannel;
    in.timeout_sec = 10;
    in.account_or_identity = "admin";
    in.password_or_token = "secret";
    in.resend = resend;
    in.security_mode = AV_SECURITY_SIMPLE;
    AVClientStartOutConfig out{};
    out.cb = sizeof(out);
    const int32_t index = avClientStartEx(&in, &out);
    if (agreed != nullptr) *agreed = out;
    return index;
}

/// One frame-protocol datagram as bytes: the head, then the body.
inline std::string datagram(const AVPacketHead& head, std::string_view body = {}) {
    std::string bytes(sizeof head, '\0');
    std::memcpy(bytes.data(), &head, sizeof head);
    bytes.append(body);
    return bytes;
}

template <class Record>
std::string bytesOf(const Record& record) {
    return std::string(reinterpret_cast<const char*>(&record), sizeof record);
}

inline AVPacketHead headOf(std::string_view bytes) {
    AVPacketHead head{};
    std::memcpy(&head, bytes.data(), std::min(bytes.size(), sizeof head));
    return head;
}

/// What the bridge does to the datagrams that it carries, each way; chances from 0 to 1.
struct Faults {
    double loss = 0;
    double reordering = 0;
};

/// Two current peers, a server and a client on two sessions of one core, speaking the frame protocol
/// because the bridge between them makes each see the other as older: every head version of 11 becomes
/// `version` on its way. Its losses and reorderings are seeded, so a run deals the same fates.
class FrameBridge {
public:
    struct Options {
        uint16_t version = 8;
        int32_t resend = 1;
        uint32_t seed = 1;
    };

    explicit FrameBridge(const Options& options) : version_(options.version) {
        toClient_.random.seed(options.seed);
        toServer_.random.seed(options.seed + 1);
        toClient_.thread = std::thread([this] { pass(toClient_, a, b); });
        toServer_.thread = std::thread([this] { pass(toServer_, b, a); });
        auto server = std::async(std::launch::async, [&] { return startServer(a.sid, options.resend); });
        client_ = startClient(b.sid, options.resend, &agreed_);
        server_ = server.get();
    }
    FrameBridge(const FrameBridge&) = delete;
    FrameBridge& operator=(const FrameBridge&) = delete;
    ~FrameBridge() {
        if (client_ >= 0) avClientStop(client_);
        if (server_ >= 0) avServStop(server_);
        stop_ = true;
        toClient_.thread.join();
        toServer_.thread.join();
    }

    int32_t server() const { return server_; }
    int32_t client() const { return client_; }
    const AVClientStartOutConfig& agreed() const { return agreed_; }

    enum class Ways : uint8_t { both, toServer, toClient };

    /// For the datagrams that enter from now on, on the ways named.
    void set(const Faults& faults, Ways ways = Ways::both) {
        for (Direction* way : {&toClient_, &toServer_}) {
            if ((ways == Ways::toServer && way == &toClient_) ||
                (ways == Ways::toClient && way == &toServer_))
                continue;
            way->loss = faults.loss;
            way->reordering = faults.reordering;
        }
    }

    StartedCore core;
    WiredSession a{core, {CHARA_PELX_CLIENT, pelx::kPathP2P, {0x1001, 0x55667788, RANDOM_ID_64_BYTES}}};
    WiredSession b{core, {CHARA_PELX_CLIENT, pelx::kPathP2P, {0x2002, 0x55667788, RANDOM_ID_64_BYTES}}};
    AvModule module;

private:
    struct Direction {
        std::atomic<double> loss{0};
        std::atomic<double> reordering{0};
        std::mt19937 random;
        std::thread thread;
    };

    void pass(Direction& way, WiredSession& from, const WiredSession& to) {
        std::uniform_real_distribution<double> chance(0, 1);
        std::optional<lab::Packet> held;
        while (!stop_) {
            const auto packet = from.peer.waitFor(MSG_P2P_PACKET_C2D, 10ms);
            if (!packet) {
                if (held) to.send(*std::exchange(held, std::nullopt));
                continue;
            }
            std::string payload = packet->payload();
            uint16_t ver = 0;
            if (payload.size() >= 4) std::memcpy(&ver, payload.data() + 2, sizeof ver);
            if (ver == kCurrentVersion) std::memcpy(payload.data() + 2, &version_, sizeof version_);
            if (chance(way.random) < way.loss.load()) continue;
            lab::Packet copy = to.data(payload, kAvChannel);
            copy.header.Reserved = packet->header.Reserved;
            if (!held && chance(way.random) < way.reordering.load()) {
                held = copy;  // it goes after the next one
                continue;
            }
            to.send(copy);
            if (held) to.send(*std::exchange(held, std::nullopt));
        }
    }

    uint16_t version_;
    int32_t server_ = -1;
    int32_t client_ = -1;
    AVClientStartOutConfig agreed_{};
    std::atomic<bool> stop_{false};
    Direction toClient_;
    Direction toServer_;
};

/// A session whose other end the test plays by hand: it writes datagrams as an older peer would and
/// reads what the library wrote.
class HandPeer {
public:
    HandPeer() = default;
    HandPeer(const HandPeer&) = delete;
    HandPeer& operator=(const HandPeer&) = delete;

    void send(const AVPacketHead& head, std::string_view body = {}) const {
        session.send(session.data(datagram(head, body), kAvChannel));
    }
    void sendBytes(std::string_view bytes) const { session.send(session.data(bytes, kAvChannel)); }

    /// Sends the datagram, again every 100 ms as a client repeats its login, until the library answers it
    /// with this op code: the answer.
    std::optional<std::string> ask(const AVPacketHead& head, std::string_view body, uint8_t answer) {
        for (int tries = 0; tries < 30; ++tries) {
            send(head, body);
            if (auto got = next(answer, 100ms)) return got;
        }
        return std::nullopt;
    }

    /// The next datagram that the library wrote with this op code, skipping others; none in time.
    std::optional<std::string> next(uint8_t opCode, std::chrono::milliseconds patience = 3s) {
        const auto end = std::chrono::steady_clock::now() + patience;
        while (std::chrono::steady_clock::now() < end) {
            const auto packet = session.peer.waitFor(MSG_P2P_PACKET_C2D, 20ms);
            if (!packet) continue;
            std::string payload = packet->payload();
            if (payload.size() >= sizeof(AVPacketHead) && static_cast<uint8_t>(payload[1]) == opCode)
                return payload;
        }
        return std::nullopt;
    }

    StartedCore core;
    WiredSession session{core};
    AvModule module;
};

/// The library as the client of a hand-made server, which answered its login with the frame protocol.
class HandServer : public HandPeer {
public:
    /// The answer's head version tells the client what the server can: 5 and more reliable audio,
    /// 8 and more audio in the video stream.
    explicit HandServer(int32_t resend, uint16_t answerVersion = 7) : version(answerVersion) {
        auto started = std::async(std::launch::async, [&] { return startClient(session.sid, resend); });
        const auto login = next(OPCODE_AV_LOGIN);
        if (!login) {
            ADD_FAILURE() << "no login";
        } else {
            AVPacketHead head = headOf(*login);
            head.opCode = OPCODE_AV_LOGIN_RESP_SERVER_ABILITY;
            head.ver = version;
            head.frmNo = kServerType;
            head.payLoad = 32;
            const uint32_t ability[5] = {4, 0x001F07FB, 0, 0, 0x00030000};
            std::string body = std::string("\0\0\0\0\0\1\0\1", 8);
            body += std::string(1, static_cast<char>(resend)) + std::string(3, '\0');
            body.append(reinterpret_cast<const char*>(ability), sizeof ability);
            send(head, body);
        }
        client = started.get();
    }
    ~HandServer() {
        if (client >= 0) avClientStop(client);
    }

    /// A data head of the server's, in its version.
    AVPacketHead data(uint8_t op, uint32_t frmNo) const {
        AVPacketHead head{};
        head.type = 1;
        head.opCode = op;
        head.ver = version;
        head.frmNo = frmNo;
        return head;
    }

    uint16_t version;
    int32_t client = -1;
};

}  // namespace test::frame
