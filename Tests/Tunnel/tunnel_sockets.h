// The local TCP side of the tunnel tests: services and clients on the loopback, with bytes that tell their
// own position.
#pragma once

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <functional>
#include <thread>
#include <vector>

namespace test {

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

/// A listening socket, or -1; `backlog` is how many connections its queue takes that nobody accepted.
inline int listenOn(uint16_t port, uint32_t address = INADDR_LOOPBACK, int backlog = 64) {
    const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    const int on = 1;
    setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof(on));
    sockaddr_in bound{};
    bound.sin_family = AF_INET;
    bound.sin_port = htons(port);
    bound.sin_addr.s_addr = htonl(address);
    if (bind(fd, reinterpret_cast<sockaddr*>(&bound), sizeof(bound)) != 0 || listen(fd, backlog) != 0) {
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

/// Whether the connection from `client` to the listening port has been accepted: until then the kernel
/// holds it with no descriptor, and so no inode.
inline bool acceptedOn(uint16_t port, int client) {
    sockaddr_in own{};
    socklen_t size = sizeof(own);
    if (getsockname(client, reinterpret_cast<sockaddr*>(&own), &size) != 0) return false;
    FILE* table = std::fopen("/proc/net/tcp", "r");
    if (table == nullptr) return false;
    char line[512];
    bool accepted = false;
    while (std::fgets(line, sizeof(line), table) != nullptr) {
        unsigned local = 0, remote = 0;
        unsigned long inode = 0;
        if (std::sscanf(line, " %*d: %*x:%x %*x:%x %*x %*x:%*x %*x:%*x %*x %*u %*u %lu", &local, &remote,
                        &inode) == 3 &&
            local == port && remote == ntohs(own.sin_port) && inode != 0) {
            accepted = true;
        }
    }
    std::fclose(table);
    return accepted;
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

}  // namespace test
