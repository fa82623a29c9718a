// What the tunnel tests share: a device that serves a tunnel on its end of a pair, local TCP services
// and clients with bytes that tell their own position.
#pragma once

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "Support/end_to_end.h"
#include "pelx/rdt.h"
#include "pelx/tunnel_agent.h"
#include "pelx/tunnel_server.h"

namespace test {

inline constexpr int32_t kTunnelChannel = 1;
inline constexpr char kTunnelPassword[] = "tunnel-secret";

inline void serverPassword(const char*, char* password, uint32_t max, const void*) {
    std::snprintf(password, max, "%s", kTunnelPassword);
}

inline void agentCredentials(char* identity, uint32_t identitySize, char* password, uint32_t passwordSize,
                             const void*) {
    std::snprintf(identity, identitySize, "agent");
    std::snprintf(password, passwordSize, "%s", kTunnelPassword);
}

/// Names the rows of a table whose parameter tells whether the tunnel runs inside DTLS.
inline std::string securityName(const testing::TestParamInfo<bool>& row) {
    return row.param ? "Dtls" : "Plain";
}

/// Attaches the agent to the pair's session, inside DTLS when `secure`: the SID, or the error.
inline int32_t attachTunnel(int32_t sid, bool secure) {
    return secure ? P2PTunnelAgent_Attach_Connect_Ex(sid, kTunnelChannel, agentCredentials, nullptr)
                  : P2PTunnelAgent_Attach_Connect(sid, kTunnelChannel, nullptr, 0, nullptr);
}

inline uint8_t tunnelByte(uint32_t seed, uint64_t at) {
    const uint64_t mixed = (at + seed) * 0x9E3779B97F4A7C15ULL;
    return static_cast<uint8_t>(mixed >> 56);
}

/// Writes all of it: false when the peer went away.
inline bool sendAll(int fd, const uint8_t* data, size_t size) {
    while (size > 0) {
        const ssize_t sent = send(fd, data, size, MSG_NOSIGNAL);
        if (sent <= 0) return false;
        data += sent;
        size -= static_cast<size_t>(sent);
    }
    return true;
}

inline bool sendPattern(int fd, uint32_t seed, uint64_t total) {
    std::vector<uint8_t> buffer(65536);
    for (uint64_t at = 0; at < total;) {
        const size_t size = static_cast<size_t>(std::min<uint64_t>(buffer.size(), total - at));
        for (size_t i = 0; i < size; ++i) buffer[i] = tunnelByte(seed, at + i);
        if (!sendAll(fd, buffer.data(), size)) return false;
        at += size;
    }
    return true;
}

/// Reads to the end of the stream: how many bytes matched the pattern before the first that did not.
inline uint64_t receivePattern(int fd, uint32_t seed, bool& endedClean) {
    std::vector<uint8_t> buffer(65536);
    uint64_t right = 0;
    endedClean = false;
    for (;;) {
        const ssize_t got = recv(fd, buffer.data(), buffer.size(), 0);
        if (got == 0) {
            endedClean = true;
            return right;
        }
        if (got < 0) return right;
        for (ssize_t i = 0; i < got; ++i) {
            if (buffer[static_cast<size_t>(i)] != tunnelByte(seed, right)) return right;
            ++right;
        }
    }
}

inline int listenOn(uint16_t port, uint32_t address = INADDR_LOOPBACK) {
    const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    const int on = 1;
    setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof(on));
    sockaddr_in bound{};
    bound.sin_family = AF_INET;
    bound.sin_port = htons(port);
    bound.sin_addr.s_addr = htonl(address);
    if (bind(fd, reinterpret_cast<sockaddr*>(&bound), sizeof(bound)) != 0 || listen(fd, 64) != 0) {
        close(fd);
        return -1;
    }
    return fd;
}

inline int connectTo(uint16_t port) {
    const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(port);
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof(address)) != 0) {
        close(fd);
        return -1;
    }
    return fd;
}

/// A TCP service on the loopback that runs `serve` for each connection on a thread of its own.
class LocalService {
public:
    using Serve = std::function<void(int fd)>;

    LocalService(uint16_t port, Serve serve, uint32_t address = INADDR_LOOPBACK)
        : fd_(listenOn(port, address)), serve_(std::move(serve)) {
        EXPECT_GE(fd_, 0) << "port " << port;
        acceptor_ = std::thread([this] { acceptAll(); });
    }
    LocalService(const LocalService&) = delete;
    LocalService& operator=(const LocalService&) = delete;
    ~LocalService() {
        stop_ = true;
        acceptor_.join();
        for (std::thread& worker : workers_) worker.join();
        close(fd_);
    }

private:
    void acceptAll() {
        while (!stop_) {
            pollfd watch{fd_, POLLIN, 0};
            if (poll(&watch, 1, 50) <= 0) continue;
            const int client = accept(fd_, nullptr, nullptr);
            if (client < 0) continue;
            workers_.emplace_back([this, client] {
                serve_(client);
                close(client);
            });
        }
    }

    int fd_;
    Serve serve_;
    std::atomic<bool> stop_{false};
    std::thread acceptor_;
    std::vector<std::thread> workers_;
};

/// The device's side: serves the tunnel on its session in the manual option until the test ends, inside
/// DTLS when `secure`. `beforeDone` runs once the agent is attached, before the test's end is met.
inline void serveTunnel(int32_t sid, lab::Channel& parent, const std::function<void()>& setUp = {},
                        bool secure = false, const std::function<void()>& beforeDone = {}) {
    ASSERT_EQ(P2PTunnelSetConnectionOption(TUNNEL_CONNECT_MANUAL), 0);
    ASSERT_EQ(P2PTunnelServerInitialize(4), 0);
    ASSERT_EQ(
        secure ? P2PTunnelServer_Start_Ex("", serverPassword, nullptr, nullptr) : P2PTunnelServer_Start(""),
        0);
    if (setUp) setUp();
    parent.meet("listening");
    EXPECT_EQ(P2PTunnelServer_Listen(sid, kTunnelChannel), 0);
    if (beforeDone) beforeDone();
    parent.meet("done");
    P2PTunnelServer_Stop();
    EXPECT_EQ(P2PTunnelServerDeInitialize(), 0);
}

/// A hand-made tunnel server's side of the login: takes the agent's stream on the channel and its login
/// without data, and lets it in. The stream's ID, or -1 after a failure.
inline int32_t passLogin(int32_t sid, uint8_t channel) {
    const int32_t id = RDT_Create(sid, 20000, channel);
    EXPECT_GE(id, 0);
    if (id < 0) return -1;
    char login[12];
    for (int32_t have = 0; have < 12;) {
        const int32_t got = RDT_Read(id, login + have, 12 - have, 20000);
        EXPECT_GT(got, 0);
        if (got <= 0) return -1;
        have += got;
    }
    const char pass[] = {8, 0, 8, 0, 0, 0, 0, 0, 0, 0, 0, 0};
    EXPECT_EQ(RDT_Write(id, pass, sizeof(pass)), static_cast<int32_t>(sizeof(pass)));
    RDT_Flush(id);
    return id;
}

/// The agent's side for as long as it lives, attached to the pair's session.
class Agent {
public:
    explicit Agent(int32_t sid, bool lanDirect = false) : sid_(sid) {
        EXPECT_EQ(P2PTunnelSetConnectionOption(TUNNEL_CONNECT_MANUAL), 0);
        EXPECT_EQ(P2PTunnelAgentInitialize2(4, lanDirect ? 1 : 0), 0);
    }
    Agent(const Agent&) = delete;
    Agent& operator=(const Agent&) = delete;
    ~Agent() { EXPECT_EQ(P2PTunnelAgentDeInitialize(), 0); }

    int32_t connect(const void* data = nullptr, int32_t size = 0, int32_t* verdict = nullptr) {
        return P2PTunnelAgent_Attach_Connect(sid_, kTunnelChannel, data, size, verdict);
    }

private:
    int32_t sid_;
};

}  // namespace test
