// Connected sessions without a handshake: towards a hand-made peer, or towards another process that does
// the same with the same random ID and the other role.
#pragma once

#include <gtest/gtest.h>

#include <condition_variable>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>

#include "Support/session_wiring.h"
#include "Support/wire_peer.h"
#include "core/settings.h"
#include "pelx/core.h"
#include "session/send_path.h"
#include "session/session_table.h"
#include "transport/receive.h"
#include "transport/sockets.h"

namespace test {

/// The core, with its shared socket open, for as long as this lives.
class StartedCore {
public:
    explicit StartedCore(uint16_t port = 0) {
        EXPECT_EQ(PELX_Initialize2(port), PELX_ER_NoERROR);
        EXPECT_EQ(PELX_OpenUDP_P2PSocket(), PELX_ER_NoERROR);
    }
    StartedCore(const StartedCore&) = delete;
    StartedCore& operator=(const StartedCore&) = delete;
    ~StartedCore() { PELX_DeInitialize(); }

    lab::Endpoint endpoint() const { return {"127.0.0.1", gP2PLocalUdpPort}; }
};

/// A TCP connection that the library opens to a hand-made server, and whose packets it takes as a server's.
inline pelx::ConnectionRef connectTo(const lab::Endpoint& server) {
    pelx::ConnectionRef connection;
    uint16_t port = htons(server.port);
    EXPECT_EQ(pelx::conn::create(gconnMgr, CONN_TYPE_TCP, CONN_MODE_CLIENT, connection), 0);
    EXPECT_EQ(pelx::conn::onReceive(connection, P2PTCPConnectionRecvCallback), 0);
    EXPECT_EQ(pelx::conn::setup(connection, server.address.c_str(), port), 0);
    return connection;
}

/// The SID of a new session that sends to the peer from the shared socket.
inline int32_t wireSession(const lab::Endpoint& peer, const Wiring& wiring = {}) {
    const pelx::ConnectionRef shared(incP2PRef());
    TObject_decRef(shared.get());
    const int32_t sid = wireSessionOn(wiring, shared.get(), addressOf(peer));
    if (sid < 0) throw std::runtime_error("no free session");
    return sid;
}

/// One session and the hand-made peer at its other end.
struct WiredSession {
    explicit WiredSession(const StartedCore& core, const Wiring& how = {})
        : wiring(how), library(core.endpoint()), sid(wireSession(peer.endpoint(), how)) {}

    // What the peer, or its relay, would send.
    lab::Packet data(std::string_view payload, uint8_t channel = 0, uint16_t number = 0) const {
        const MessageType type =
            pick(MSG_P2P_PACKET_D2C, MSG_P2P_PACKET_C2D, MSG_RLY_PACKET_S2C, MSG_RLY_PACKET_S2D);
        return numbered(lab::makeData(type, direction(), wiring.id, payload, channel, number));
    }
    lab::Packet alive() const {
        return signal(pick(MSG_P2P_ALIVE_D2C, MSG_P2P_ALIVE_C2D, MSG_RLY_ALIVE_S2C, MSG_RLY_ALIVE_S2D));
    }
    lab::Packet close() const {
        return signal(pick(MSG_P2P_CLOSE_D2C, MSG_P2P_CLOSE_C2D, MSG_RLY_CLOSE_S2C, MSG_RLY_CLOSE_S2D));
    }
    void send(const lab::Packet& packet) const { peer.send(library, packet); }

    /// The next datagram as the application gets it, or the error as "error -13".
    std::string read(uint8_t channel = 0) const {
        char buffer[PELX_MAX_PACKET_SIZE];
        const int32_t size =
            PELX_Session_Read(sid, buffer, sizeof buffer, static_cast<uint32_t>(kPatience.count()), channel);
        return size >= 0 ? std::string(buffer, static_cast<size_t>(size)) : "error " + std::to_string(size);
    }
    int32_t write(std::string_view payload, uint8_t channel = 0) const {
        return PELX_Session_Write(sid, payload.data(), static_cast<int32_t>(payload.size()), channel);
    }

    bool isDevice() const { return wiring.role == CHARA_PELX_DEVICE; }
    bool isRelayed() const { return wiring.path >= pelx::kPathUdpRelay; }

    /// The one of a message's four types that fits the path and the library's role.
    MessageType pick(MessageType client, MessageType device, MessageType relayedClient,
                     MessageType relayedDevice) const {
        if (isRelayed()) return isDevice() ? relayedDevice : relayedClient;
        return isDevice() ? device : client;
    }

    Wiring wiring;
    WirePeer peer;
    lab::Endpoint library;
    int32_t sid;

private:
    pelx::Direction direction() const { return isDevice() ? pelx::kClientToDevice : pelx::kDeviceToClient; }
    lab::Packet signal(MessageType type) const {
        return numbered(lab::makeSignal(type, direction(), wiring.id));
    }
    lab::Packet numbered(lab::Packet packet) const {
        if (isRelayed()) packet.header.RLYSessionID = wiring.relaySid;
        return packet;
    }
};

/// Keeps a session whose peer says nothing else alive for as long as this lives: the core ends a session
/// after its alive time-out of silence, which a long test on a loaded machine can outlast.
class KeptAlive {
public:
    explicit KeptAlive(const WiredSession& session)
        : thread_([this, &session] {
              std::unique_lock lock(mutex_);
              for (;;) {
                  session.send(session.alive());
                  if (stopped_.wait_for(lock, kPeriod, [this] { return stop_; })) return;
              }
          }) {}
    KeptAlive(const KeptAlive&) = delete;
    KeptAlive& operator=(const KeptAlive&) = delete;
    ~KeptAlive() {
        {
            const std::lock_guard lock(mutex_);
            stop_ = true;
        }
        stopped_.notify_one();
        thread_.join();
    }

private:
    static constexpr auto kPeriod = std::chrono::seconds(1);

    std::mutex mutex_;
    std::condition_variable stopped_;
    bool stop_ = false;  ///< Under mutex_.
    std::thread thread_;
};

}  // namespace test
