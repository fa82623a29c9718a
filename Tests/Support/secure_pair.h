// Both ends of a secure channel in one process: two sessions whose datagrams pass through a relay that a
// test can make lose, repeat or change them.
#pragma once

#include <atomic>
#include <functional>
#include <future>
#include <mutex>

#include "Support/wired_session.h"
#include "pelx/schl.h"

namespace test {

/// One end, which knows one identity and its key.
struct SecureEnd {
    static constexpr uint8_t kChannel = 3;

    SecureEnd(const StartedCore& core, uint32_t randomId)
        : session(core, {CHARA_PELX_CLIENT, pelx::kPathP2P, {randomId, 0x55667788, RANDOM_ID_64_BYTES}}) {
        EXPECT_EQ(PELX_Session_Channel_ON(session.sid, kChannel), 0);
        EXPECT_EQ(PELX_sCHL_CTX_new(PELX_sCHL_ROLE_CLIENT, &context), 0);
        PELX_sCHL_CTX_set_psk_server_callback(context, lookUpKey, this);
        PELX_sCHL_CTX_set_psk_client_callback(context, presentKey, this);
    }
    SecureEnd(const SecureEnd&) = delete;
    SecureEnd& operator=(const SecureEnd&) = delete;
    ~SecureEnd() {
        PELX_sCHL_free(channel);
        PELX_sCHL_CTX_free(context);
    }

    /// Makes the channel, in place of an earlier one.
    PELX_sCHL* open(std::chrono::milliseconds handshakeTime = kPatience) {
        PELX_sCHL_free(channel);
        channel = PELX_sCHL_new(context, session.sid, kChannel);
        EXPECT_EQ(PELX_sCHL_set_dtls_connect_timeout_ms(channel, handshakeTime.count()), 0);
        return channel;
    }

    int32_t write(std::string_view text) const {
        return PELX_sCHL_write(channel, text.data(), static_cast<int32_t>(text.size()));
    }

    /// The next bytes, or the error as "error -13".
    std::string read(int32_t room = PELX_MAX_PACKET_SIZE) const {
        std::string text(room, 0);
        int32_t size = 0;
        const bool came =
            eventually([&] { return (size = PELX_sCHL_read(channel, text.data(), room)) != 0; });
        return came && size > 0 ? text.substr(0, size) : "error " + std::to_string(size);
    }

    /// Puts a datagram on this end's channel as if its peer had sent it.
    void inject(std::string_view datagram, PELXDataType type = PELX_DTLS_DATA) const {
        lab::Packet packet = session.data(datagram, kChannel);
        packet.header.Reserved = type;
        session.send(packet);
    }

    static uint32_t lookUpKey(PELX_sCHL* channel, const char* identity, uint8_t* psk, uint32_t room,
                              void* arg) {
        const auto* self = static_cast<SecureEnd*>(arg);
        EXPECT_EQ(channel, self->channel);
        return identity == self->identity ? self->key.copy(reinterpret_cast<char*>(psk), room) : 0;
    }
    static uint32_t presentKey(PELX_sCHL*, const char*, char* identity, uint32_t identityRoom, uint8_t* psk,
                               uint32_t room, void* arg) {
        const auto* self = static_cast<SecureEnd*>(arg);
        identity[self->identity.copy(identity, identityRoom - 1)] = 0;
        return self->key.copy(reinterpret_cast<char*>(psk), room);
    }

    WiredSession session;
    std::string identity = "viewer";
    std::string key = "sixteen byte key";
    PELX_sCHL_CTX* context = nullptr;
    PELX_sCHL* channel = nullptr;
};

/// Runs a function for each datagram that an end sends, on a thread of its own.
class Tap {
public:
    Tap(SecureEnd& from, std::function<void(const lab::Packet&)> onPacket)
        : thread_([this, &from, onPacket] {
              while (!stop_) {
                  if (const auto packet = from.session.peer.waitFor(MSG_P2P_PACKET_C2D, 10ms))
                      onPacket(*packet);
              }
          }) {}
    ~Tap() {
        stop_ = true;
        thread_.join();
    }

private:
    std::atomic<bool> stop_{false};
    std::thread thread_;
};

class SecurePair {
public:
    /// Gets each datagram with the end that it is meant for, and injects what is to arrive.
    using Route = std::function<void(const SecureEnd& to, const std::string& datagram)>;

    struct Results {
        int32_t server;
        int32_t client;
    };

    void setRoute(Route route) {
        const std::lock_guard lock(mutex_);
        route_ = std::move(route);
    }

    Results handshake() {
        auto accepted = std::async(std::launch::async, PELX_sCHL_accept, server.open());
        const int32_t connected = PELX_sCHL_connect(client.open());
        return {accepted.get(), connected};
    }

    [[nodiscard]] testing::AssertionResult connect() {
        const Results results = handshake();
        if (results.server == 0 && results.client == 0) return testing::AssertionSuccess();
        return testing::AssertionFailure() << "server " << results.server << ", client " << results.client;
    }

    StartedCore core;
    SecureEnd server{core, 0x1001};
    SecureEnd client{core, 0x2002};

private:
    void pass(const SecureEnd& to, const lab::Packet& packet) {
        EXPECT_EQ(packet.header.Reserved, PELX_DTLS_DATA);
        const std::lock_guard lock(mutex_);
        route_(to, packet.payload());
    }

    std::mutex mutex_;
    Route route_ = [](const SecureEnd& to, const std::string& datagram) { to.inject(datagram); };
    Tap toClient_{server, [this](const lab::Packet& packet) { pass(client, packet); }};
    Tap toServer_{client, [this](const lab::Packet& packet) { pass(server, packet); }};
};

}  // namespace test
