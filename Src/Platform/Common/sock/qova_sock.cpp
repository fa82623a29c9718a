#include "qova_sock.h"

#include <fcntl.h>
#include <sys/time.h>

#include <algorithm>
#include <cerrno>

#include "qova_log.h"
#include "scope.h"

namespace {

constexpr pelx::LogSource kLog{MODULE_GLOBAL, "TSock"};

constexpr int32_t kLeastSendBufferBytes = 64000;

template <class Value>
bool setOption(qova_socket_t socket, int option, const Value& value) {
    return setsockopt(socket, SOL_SOCKET, option, &value, sizeof value) == 0;
}

int readOption(qova_socket_t socket, int option) {
    int value = 0;
    socklen_t size = sizeof value;
    getsockopt(socket, SOL_SOCKET, option, &value, &size);
    return value;
}

/// Null, or the name of the step that failed.
const char* makeNonBlocking(qova_socket_t socket) {
    const int flags = fcntl(socket, F_GETFL);
    if (flags < 0) return "F_GETFL";
    return fcntl(socket, F_SETFL, flags | O_NONBLOCK) < 0 ? "F_SETFL" : nullptr;
}

}  // namespace

bool qova_Sock_Init() {
    return true;
}

void qova_Sock_DeInit() {}

qova_socket_t qova_Sock_Open(e_SockMode eMode, uint16_t /*nPort*/, const sockaddr* /*pAddr*/,
                             bool bIsBlocked) {
    if (eMode == UDP_V4) return socket(AF_INET, SOCK_DGRAM, IPPROTO_UDP);
    if (eMode != TCP_V4) return -1;

    pelx::Descriptor stream(socket(AF_INET, SOCK_STREAM, IPPROTO_TCP));
    if (!stream || bIsBlocked) return stream.release();
    if (const char* failedStep = makeNonBlocking(stream.get())) {
        LOG_E("%s error!", failedStep);
        return -1;
    }
    return stream.release();
}

int32_t qova_Sock_Close(qova_socket_t nSockFd) {
    return close(nSockFd);
}

int32_t qova_Sock_Set_timeout(qova_socket_t nSockFd, uint32_t timeout_ms) {
    const timeval timeout{timeout_ms / 1000, suseconds_t{timeout_ms % 1000} * 1000};
    if (setOption(nSockFd, SO_RCVTIMEO, timeout)) return 0;
    LOG_E("Setsockopt timeout errno[%d]", errno);
    return -1;
}

int32_t qova_Sock_SetOpt(qova_socket_t nSockFd, bool bBroadcast, int32_t nSendBufSize, int32_t nRecvBufSize) {
    if (bBroadcast && !setOption(nSockFd, SO_BROADCAST, 1)) {
        LOG_E("Setsockopt1 errno[%d]", errno);
        return -1;
    }

    if (!setOption(nSockFd, SO_RCVBUF, nRecvBufSize)) {
        LOG_E("Setsockopt2 errno[%d]", errno);
        return QOVA_SOCK_BUFFER_REFUSED;
    }
    LOG_D("Socket[%d] recv size[%d]", nSockFd, readOption(nSockFd, SO_RCVBUF));

    if (!setOption(nSockFd, SO_SNDBUF, std::max(nSendBufSize, kLeastSendBufferBytes))) {
        LOG_E("Setsockopt3 errno[%d]", errno);
        return QOVA_SOCK_BUFFER_REFUSED;
    }
    LOG_D("Socket[%d] setup send size[%d]", nSockFd, readOption(nSockFd, SO_SNDBUF));
    return 0;
}

int32_t qova_Sock_Bind(qova_socket_t nSockFd, e_SockMode eMode, uint16_t nPort) {
    if (eMode != UDP_V4 && eMode != TCP_V4) return -1;
    if (eMode == TCP_V4) setOption(nSockFd, SO_REUSEADDR, 1);
    const sockaddr_in any{.sin_family = AF_INET, .sin_port = htons(nPort)};
    return bind(nSockFd, reinterpret_cast<const sockaddr*>(&any), sizeof any);
}

int32_t qova_Sock_Listen(qova_socket_t nSockFd, e_SockMode eMode, uint16_t backlog) {
    return eMode == TCP_V4 ? listen(nSockFd, backlog) : -1;
}

qova_socket_t qova_Sock_Accept(qova_socket_t nSockFd, e_SockMode eMode, sockaddr* addr, socklen_t* addrlen) {
    if (eMode != TCP_V4) return -1;

    // Callers take descriptor 0 for a failure, so it is never handed out.
    pelx::Descriptor stream(accept(nSockFd, addr, addrlen));
    if (stream.get() <= 0) {
        LOG_E("accept error");
        return -1;
    }
    if (const char* failedStep = makeNonBlocking(stream.get())) {
        LOG_E("%s error! %s:%d", failedStep, __FILE__, __LINE__);
        return -1;
    }
    return stream.release();
}

int32_t qova_Sock_Connect(qova_socket_t nSockFd, e_SockMode eMode, uint16_t /*nPort*/, const sockaddr* pAddr,
                          sockFuncCB pfxFuncCB, void* pUserData) {
    if (eMode != TCP_V4 || pAddr == nullptr) return -1;

    const int32_t result = connect(nSockFd, pAddr, sizeof(sockaddr_in));
    if (pfxFuncCB == nullptr) return result;
    if (result != 0) return errno == EINPROGRESS ? QOVA_SOCK_PENDING : result;
    pfxFuncCB(nSockFd, eMode, 0, pUserData);
    return QOVA_SOCK_PENDING;
}

int32_t qova_Sock_Shutdown(qova_socket_t socket, int32_t how) {
    return shutdown(socket, how);
}

int32_t qova_Sock_getsockname(qova_socket_t nSockFd, sockaddr* pAddr, socklen_t* pAddrLen) {
    return getsockname(nSockFd, pAddr, pAddrLen);
}
