#include "socket_options.h"

#include <netinet/tcp.h>

#include <cerrno>

namespace pelx {
namespace {

constexpr LogSource kLog = kConnectionLog;

/// Lets a burst survive while the manager's thread is busy.
constexpr int kUdpBufferBytes = 1024000;

/// A silent peer is given up about 70 s after the last traffic.
constexpr struct {
    const char* name;
    int option;
    int value;
} kKeepAliveTimings[] = {
    {"TCP_KEEPCNT", TCP_KEEPCNT, 5},
    {"TCP_KEEPIDLE", TCP_KEEPIDLE, 60},
    {"TCP_KEEPINTVL", TCP_KEEPINTVL, 2},
};

terror_t requireOption(int socket, int option) {
    if (setSocketOption(socket, SOL_SOCKET, option, 1)) return 0;
    LOG_E("[%d] Set socket opt failed (%d) %s", socket, errno, strerror(errno));
    return tos_convert_error(errno);
}

void preferOption(int socket, int level, int option, int value) {
    if (setSocketOption(socket, level, option, value)) return;
    LOG_W("[%d] Set socket opt failed (%d) %s", socket, errno, strerror(errno));
}

terror_t configureUdp(int socket) {
    if (const terror_t result = requireOption(socket, SO_BROADCAST); result != 0) return result;
    preferOption(socket, SOL_SOCKET, SO_RCVBUF, kUdpBufferBytes);
    preferOption(socket, SOL_SOCKET, SO_SNDBUF, kUdpBufferBytes);
    return 0;
}

terror_t keepAlive(int socket) {
    int wasOn = 0;
    socklen_t size = sizeof(wasOn);
    if (getsockopt(socket, SOL_SOCKET, SO_KEEPALIVE, &wasOn, &size) != 0) {
        const terror_t result = tos_convert_error(errno);
        LOG_E("[%d] Get socket SO_KEEPALIVE failed nErr=%d (QOVA_ERRNO=%d) %s", socket, result, errno,
              strerror(errno));
        return result;
    }
    LOG_D("SO_KEEPALIVE is %s", wasOn != 0 ? "ON" : "OFF");
    if (!setSocketOption(socket, SOL_SOCKET, SO_KEEPALIVE, 1)) {
        LOG_E("[%d] Set socket SO_KEEPALIVE failed (%d) %s", socket, errno, strerror(errno));
        return tos_convert_error(errno);
    }
    LOG_D("Set SO_KEEPALIVE %s", "ON");
    for (const auto& timing : kKeepAliveTimings) {
        LOG_D("Set %s %d", timing.name, timing.value);
        preferOption(socket, IPPROTO_TCP, timing.option, timing.value);
    }
    return 0;
}

terror_t configureTcp(const connectionPriv_t& connection) {
    if (const terror_t result = allowPortSharing(connection); result != 0) return result;
    // Accepted sockets inherit this and the keep-alive from their listener.
    preferOption(connection.socket.get(), IPPROTO_TCP, TCP_NODELAY, 1);
    return keepAlive(connection.socket.get());
}

}  // namespace

bool setSocketOption(int socket, int level, int option, int value) {
    return setsockopt(socket, level, option, &value, sizeof(value)) == 0;
}

terror_t openSocket(connectionPriv_t& connection) {
    // A UDP socket blocks, so that a full buffer holds its senders back instead of losing their packets.
    connection.socket.reset(connection.isUdp()
                                ? socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, IPPROTO_UDP)
                                : socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, IPPROTO_TCP));
    if (!connection.socket) {
        LOG_E("ERROR opening socket");
        return -TERROR_ENOMEM;
    }
    return connection.isUdp() ? configureUdp(connection.socket.get()) : configureTcp(connection);
}

terror_t allowPortSharing(const connectionPriv_t& connection) {
    const int socket = connection.socket.get();
    if ((connection.options & CONN_OPTION_REUSEPORT) != 0 &&
        !setSocketOption(socket, SOL_SOCKET, SO_REUSEPORT, 1)) {
        LOG_W("[%d] Set SO_REUSEPORT failed (%d) %s", socket, errno, strerror(errno));
    }
    return (connection.options & CONN_OPTION_DONT_REUSEADDR) != 0 ? 0 : requireOption(socket, SO_REUSEADDR);
}

}  // namespace pelx
