#include <netdb.h>

#include <cerrno>
#include <cstring>

#include "bytes.h"
#include "qova_log.h"
#include "qova_platform.h"
#include "qova_sock.h"
#include "scope.h"

namespace {

constexpr pelx::LogSource kLog{MODULE_GLOBAL, "TSock"};

struct Lookup {
    int32_t status;
    pelx::Handle<addrinfo, freeaddrinfo> results;
};

Lookup lookUp(const char* host, int socketType) {
    addrinfo hints{};
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = socketType;
    addrinfo* results = nullptr;
    const int32_t status = qova_platform_getaddrinfo(host, nullptr, &hints, &results);
    return {status, pelx::Handle<addrinfo, freeaddrinfo>(status == 0 ? results : nullptr)};
}

template <class Address>
Address addressOf(const addrinfo& result) {
    return pelx::ByteReader(pelx::bytesAt(result.ai_addr, result.ai_addrlen)).readPadded<Address>();
}

void store(sockaddr_storage* storage, sockaddr_in address, uint16_t port) {
    address.sin_port = port;
    std::memcpy(storage, &address, sizeof address);
}

void store(sockaddr_storage* storage, sockaddr_in6 address, uint16_t port) {
    address.sin6_port = port;
    std::memcpy(storage, &address, sizeof address);
}

}  // namespace

int32_t qova_Host_Get_Sockaddr(const char* host_name, connType_t conn_type, uint16_t port,
                               WanFlag /*wan_flag*/, sockaddr_storage* sockStorage) {
    if (sockStorage == nullptr) return QOVA_ER_INVALID_ARG;
    if (host_name == nullptr) {
        store(sockStorage, sockaddr_in{.sin_family = AF_INET}, port);
        return TERROR_OK;
    }
    if (conn_type != CONN_TYPE_TCP && conn_type != CONN_TYPE_UDP) return QOVA_ER_INVALID_ARG;

    const Lookup lookup = lookUp(host_name, conn_type == CONN_TYPE_TCP ? SOCK_STREAM : SOCK_DGRAM);
    if (!lookup.results) {
        LOG_E("getaddrinfo failed!! host[%s] port[%d] status[%d] errno[%d]", host_name, port, lookup.status,
              errno);
        return -TERROR_EHOST_NOT_FOUND;
    }
    if (lookup.results->ai_family == AF_INET) {
        store(sockStorage, addressOf<sockaddr_in>(*lookup.results), port);
    } else {
        store(sockStorage, addressOf<sockaddr_in6>(*lookup.results), port);
    }
    return TERROR_OK;
}

int32_t qova_Sock_Lookup_Hostname(const char* hostname, sockaddr_in* address) {
    if (address == nullptr) return -1;
    const Lookup lookup = lookUp(hostname, SOCK_STREAM);
    if (!lookup.results) {
        LOG_E("getaddrinfo() fail ! %s !\n", std::strerror(errno));
        return -1;
    }
    for (const addrinfo* result = lookup.results.get(); result != nullptr; result = result->ai_next) {
        if (result->ai_family != AF_INET) continue;
        address->sin_family = AF_INET;
        address->sin_addr = addressOf<sockaddr_in>(*result).sin_addr;
        return 0;
    }
    LOG_E("No IPv4 address could be found");
    return -1;
}

int32_t qova_Sockaddr_To_Ip_String(const sockaddr_in* address, uint32_t bufSize, WanFlag /*wan_flag*/,
                                   char* ip) {
    if (address == nullptr || ip == nullptr) return -1;
    const bool fits = qova_platform_inet_ntop(AF_INET, &address->sin_addr, ip, bufSize) != nullptr;
    // Callers print the buffer whatever happened, so it must hold a text.
    if (!fits && bufSize > 0) ip[0] = '\0';
    return 0;
}
