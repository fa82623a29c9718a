// Host names and addresses, and thin wrappers over the IPv4 socket calls. They keep no state, so any
// thread may call them. Unless said otherwise they answer 0 or -1.
#pragma once

#include <netinet/in.h>
#include <sys/socket.h>

#include "terror.h"

using qova_socket_t = int;

enum e_SockMode : uint32_t { UDP_V4, TCP_V4 };
enum connType_e : uint32_t { CONN_TYPE_TCP, CONN_TYPE_UDP, CONN_TYPE_IGMP };
using connType_t = connType_e;

/// An address's scope. The functions here treat all scopes alike.
enum WanFlag : int32_t { WAN_FLAG_OFF = -1, WAN_FLAG_LAN_ONLY, WAN_FLAG_ON };

using sockFuncCB = int32_t (*)(qova_socket_t socket, e_SockMode mode, int32_t result, void* userData);

/// qova_Sock_SetOpt could not set a buffer's size.
inline constexpr int32_t QOVA_SOCK_BUFFER_REFUSED = -2;
/// qova_Sock_Connect with a callback has started or finished the connect.
inline constexpr int32_t QOVA_SOCK_PENDING = 1;

PELX_BEGIN_EXPORTS

/// The host's first address of either family, or without a name the IPv4 any-address. The port is in
/// network order. Blocks for the lookup. Fails with -TERROR_EHOST_NOT_FOUND or QOVA_ER_INVALID_ARG.
int32_t qova_Host_Get_Sockaddr(const char* host_name, connType_t conn_type, uint16_t port, WanFlag wan_flag,
                               sockaddr_storage* sockStorage);

/// The host's first IPv4 address; the port is left as it is. Blocks for the lookup.
int32_t qova_Sock_Lookup_Hostname(const char* hostname, sockaddr_in* address);

int32_t qova_Sockaddr_To_Ip_String(const sockaddr_in* address, uint32_t bufSize, WanFlag wan_flag, char* ip);

bool qova_Sock_Init();
void qova_Sock_DeInit();

/// A new socket, neither bound nor connected. A UDP socket always blocks.
qova_socket_t qova_Sock_Open(e_SockMode eMode, uint16_t nPort, const sockaddr* pAddr, bool bIsBlocked);
int32_t qova_Sock_Close(qova_socket_t nSockFd);

/// Limits how long a receive blocks.
int32_t qova_Sock_Set_timeout(qova_socket_t nSockFd, uint32_t timeout_ms);
int32_t qova_Sock_SetOpt(qova_socket_t nSockFd, bool bBroadcast, int32_t nSendBufSize, int32_t nRecvBufSize);

/// Binds to the any-address. The port is in host order.
int32_t qova_Sock_Bind(qova_socket_t nSockFd, e_SockMode eMode, uint16_t nPort);
int32_t qova_Sock_Listen(qova_socket_t nSockFd, e_SockMode eMode, uint16_t backlog);

/// The new socket, which does not block.
qova_socket_t qova_Sock_Accept(qova_socket_t nSockFd, e_SockMode eMode, sockaddr* addr, socklen_t* addrlen);

/// Connects to pAddr, which holds the port. The callback runs only for a connect that succeeds at once.
int32_t qova_Sock_Connect(qova_socket_t nSockFd, e_SockMode eMode, uint16_t nPort, const sockaddr* pAddr,
                          sockFuncCB pfxFuncCB, void* pUserData);

int32_t qova_Sock_Shutdown(qova_socket_t socket, int32_t how);
int32_t qova_Sock_getsockname(qova_socket_t nSockFd, sockaddr* pAddr, socklen_t* pAddrLen);

PELX_END_EXPORTS
