// What the P2P servers say to a device about its registration, on the receive thread: answers to its
// registers, to its sleep, and requests to register again.
#pragma once

#include "transport/received.h"

PELX_BEGIN_EXPORTS

void PELX_Handler_MSG_REGISTER_R(const pelx::Received& packet);
void PELX_Handler_MSG_REGISTER_ALIVE_R(const pelx::Received& packet);
void PELX_Handler_MSG_REGISTER_SLEEP_R(const pelx::Received& packet);
void PELX_Handler_MSG_NOTIFY_DEVICE_REGISTER(const pelx::Received& packet);

/// Books an answer of every server on that host, and raises the login bits that are not set yet. A
/// register-alive's answer counts for the statistics only when it echoes the timestamp last sent there.
/// Takes gVPGServerListLock, and calls the application without it.
void _update_device_login_status(const pelx_ip_addr& server, uint32_t login_info_flag, MessageType msg_type,
                                 uint32_t timestamp);

PELX_END_EXPORTS
