#include "device.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstring>
#include <list>
#include <thread>

#include "node.h"
#include "pelx/av.h"
#include "pelx/rdt.h"
#include "pelx/tunnel_server.h"
#include "plan.h"
#include "scope.h"

namespace stress {
namespace {

using namespace std::chrono_literals;

constexpr uint32_t kListenMs = 10;
constexpr uint32_t kAvLoginSec = 2;
constexpr int32_t kRdtCreateMs = 2000;
constexpr int32_t kReadMs = 100;

std::atomic<bool> ending{false};

bool sessionGoesOn(int32_t sid) {
    return !ending && PELX_Check_Session_Status(sid) == 0;
}

int32_t passwordOf(const char* account, char* password, uint32_t size) {
    if (std::strcmp(account, kAccount) != 0) return -1;
    std::snprintf(password, size, "%s", kPassword);
    return 0;
}

/// Streams made-up frames to each client that logs in, until it stops or the session ends.
void serveAv(int32_t sid) {
    while (sessionGoesOn(sid)) {
        AVServStartInConfig in{};
        in.cb = sizeof in;
        in.pelx_session_id = static_cast<uint32_t>(sid);
        in.pelx_channel_id = kAvChannel;
        in.timeout_sec = kAvLoginSec;
        in.resend = 1;
        in.security_mode = AV_SECURITY_AUTO;
        in.password_auth = passwordOf;
        AVServStartOutConfig out{};
        out.cb = sizeof out;
        const int32_t av = avServStartEx(&in, &out);
        if (av < 0) {
            if (av == AV_ER_NOT_INITIALIZED) return;
            continue;
        }
        for (uint32_t number = 0; sessionGoesOn(sid); ++number) {
            const std::vector<char> bytes = frameBytes(number);
            const FrameInfo info = frameInfo(number);
            int32_t sent = 0;
            while ((sent = avSendFrameData(av, bytes.data(), static_cast<int32_t>(bytes.size()), &info,
                                           sizeof info)) == AV_ER_EXCEED_MAX_SIZE &&
                   sessionGoesOn(sid)) {
                std::this_thread::sleep_for(5ms);  // the send queue has no event to wait on
            }
            if (sent < 0) break;
            std::this_thread::sleep_for(10ms);
        }
        avServStop(av);
    }
}

/// Writes back what each stream on the session brings.
void serveRdt(int32_t sid) {
    while (sessionGoesOn(sid)) {
        const int32_t id = RDT_Create(sid, kRdtCreateMs, kRdtChannel);
        if (id < 0) {
            if (id == RDT_ER_NOT_INITIALIZED) std::this_thread::sleep_for(50ms);
            continue;
        }
        char buffer[4096];
        int32_t size = 0;
        while (sessionGoesOn(sid) && (size = RDT_Read(id, buffer, sizeof buffer, kReadMs)) != 0) {
            if (size == RDT_ER_TIMEOUT) continue;
            if (size < 0 || RDT_Write(id, buffer, size) != size) break;
        }
        RDT_Destroy(id);
    }
}

void serveTunnel(int32_t sid) {
    while (sessionGoesOn(sid)) {
        // An agent's visit ends within the server; the next listen waits for the next agent.
        if (P2PTunnelServer_Listen(sid, kTunnelChannel) != 0) std::this_thread::sleep_for(50ms);
    }
}

void echoDatagrams(int32_t sid) {
    char datagram[PELX_MAX_PACKET_SIZE];
    while (sessionGoesOn(sid)) {
        const int32_t size = PELX_Session_Read(sid, datagram, sizeof datagram, kReadMs, 0);
        if (size > 0) PELX_Session_Write(sid, datagram, size, 0);
    }
}

void serveSession(int32_t sid) {
    std::thread av(serveAv, sid), rdt(serveRdt, sid), tunnel(serveTunnel, sid);
    echoDatagrams(sid);
    P2PTunnelServer_Listen_Abort(sid, kTunnelChannel);
    RDT_Create_Exit(sid, kRdtChannel);
    avServExit(sid, kAvChannel);
    av.join();
    rdt.join();
    tunnel.join();
    PELX_Session_Close(sid);
}

/// The loopback service that agents reach through the tunnel: it writes back what it reads.
void echoConnections(int listener) {
    std::list<std::thread> connections;
    while (!ending) {
        pollfd watch{listener, POLLIN, 0};
        if (poll(&watch, 1, kReadMs) <= 0) continue;
        const int fd = accept(listener, nullptr, nullptr);
        if (fd < 0) continue;
        connections.emplace_back([fd] {
            char buffer[4096];
            for (;;) {
                pollfd readable{fd, POLLIN, 0};
                if (ending) break;
                if (poll(&readable, 1, kReadMs) <= 0) continue;
                const ssize_t size = recv(fd, buffer, sizeof buffer, 0);
                if (size <= 0 || send(fd, buffer, static_cast<size_t>(size), MSG_NOSIGNAL) != size) break;
            }
            close(fd);
        });
    }
    for (std::thread& connection : connections) connection.join();
}

int listenOnLoopback(uint16_t port) {
    const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    const int on = 1;
    setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(port);
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 || listen(fd, 64) != 0) {
        throw std::runtime_error("the echo service has no port");
    }
    return fd;
}

}  // namespace

void serveAsDevice(lab::Channel& parent) {
    const int listener = listenOnLoopback(kEchoPort);
    const pelx::ScopeExit closeListener([listener] { close(listener); });
    PELX_Set_Max_Session_Number(kSessions);
    // A start that fails throws; what started before it stops all the same, in the order that it needs.
    const lab::Core core;
    lab::goOnLan();
    lab::succeeded(avInitialize(kSessions), "avInitialize");
    const pelx::ScopeExit endAv([] { avDeInitialize(); });
    lab::succeeded(P2PTunnelSetConnectionOption(TUNNEL_CONNECT_MANUAL), "the tunnel's option");
    lab::succeeded(P2PTunnelServerInitialize(kSessions), "P2PTunnelServerInitialize");
    const pelx::ScopeExit endTunnel([] { P2PTunnelServerDeInitialize(); });
    lab::succeeded(P2PTunnelServer_Start(""), "P2PTunnelServer_Start");
    const pelx::ScopeExit stopTunnel([] { P2PTunnelServer_Stop(); });
    std::thread service(echoConnections, listener);
    std::list<std::thread> sessions;
    const pelx::ScopeExit endSessions([&] {
        ending = true;
        for (std::thread& session : sessions) session.join();
        service.join();
    });
    parent.meet("online");

    while (!parent.ready()) {
        const int32_t sid = PELX_Listen(kListenMs);
        if (sid >= 0) sessions.emplace_back(serveSession, sid);
        if (sid == PELX_ER_EXCEED_MAX_SESSION) std::this_thread::sleep_for(1ms * kListenMs);
    }
}

}  // namespace stress
