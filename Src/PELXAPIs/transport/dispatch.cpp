#include "transport/dispatch.h"

#include <algorithm>

#include "connect/key_refusal.h"
#include "connect/online_check.h"
#include "connect/server_answers.h"
#include "core/core_log.h"
#include "core/locks.h"
#include "core/running.h"
#include "device/register_answers.h"
#include "handshake/knock.h"
#include "handshake/punch_to.h"
#include "handshake/relay.h"
#include "lan/lan_client.h"
#include "lan/lan_device.h"
#include "servers/hello.h"
#include "servers/master_query.h"
#include "servers/master_resolver.h"
#include "servers/server_lists.h"
#include "session/session_messages.h"
#include "wire/device_messages.h"
#include "wire/knock_messages.h"

using namespace pelx;

namespace {

struct Handler {
    void (*run)(const Received& packet);
    const char* name;
};

/// Whether the packet's sender may send its type. A refusal is logged in the handler's name.
using SourceRule = bool (*)(const Received& packet, const Handler& handler);

/// The handler tells a peer from a stranger by itself.
bool fromAnybody(const Received& /*packet*/, const Handler& /*handler*/) {
    return true;
}

/// A TCP connection is one that we opened to a server, so whatever comes on it counts as a server's.
bool admitServer(const Received& packet, const Handler& handler, logLevel_t refusalLevel) {
    if (packet.overTcp() || _is_p2p_server_ip(packet.source)) return true;
    LOG_AT(refusalLevel, "  [%s] packet from [%s:%d], not p2p server!!", handler.name, packet.ip,
           packet.hostPort());
    return false;
}

bool fromServer(const Received& packet, const Handler& handler) {
    return admitServer(packet, handler, LEVEL_WARNING);
}

bool fromServerQuietly(const Received& packet, const Handler& handler) {
    return admitServer(packet, handler, LEVEL_DEBUG);
}

bool fromMaster(const Received& packet, const Handler& handler) {
    if (packet.overTcp() || _is_master_server_ip(packet.source)) return true;
    LOG_W("  [%s] packet from [%s:%d], not master server!!", handler.name, packet.ip, packet.hostPort());
    return false;
}

/// A session's own traffic comes by the thousand, and is not worth waking a connect or a listen for.
enum Purpose : bool { kControl, kSessionTraffic };

struct Route {
    MessageType type;
    Handler handler;
    size_t shortestBody;
    SourceRule admits;
    Purpose purpose;
};

#define HANDLER(message)                                 \
    Handler {                                            \
        PELX_Handler_##message, "PELX_Handler_" #message \
    }

/// In the order of the types' numbers.
constexpr Route kRoutes[] = {
    {MSG_NO_TCP_SUPPORT, HANDLER(MSG_NO_TCP_SUPPORT), sizeof(NO_TCP_SUPPORT), fromServer, kControl},

    {MSG_RLY_KNOCK, HANDLER(MSG_RLY_KNOCK), sizeof(RLY_KNOCK), fromServer, kControl},
    {MSG_RLY_KNOCK_BY_PORT, HANDLER(MSG_RLY_KNOCK), sizeof(RLY_KNOCK), fromServer, kControl},

    {MSG_DEVICE_REGISTER_R, HANDLER(MSG_REGISTER_R), sizeof(DEVICE_REGISTER_R), fromServer, kControl},
    {MSG_DEVICE_REGISTER_ALIVE_R, HANDLER(MSG_REGISTER_ALIVE_R), sizeof(DEVICE_REGISTER_ALIVE_R), fromServer,
     kControl},
    {MSG_DEVICE_REGISTER_SLEEP_R, HANDLER(MSG_REGISTER_SLEEP_R), sizeof(DEVICE_REGISTER_SLEEP_R), fromServer,
     kControl},
    {MSG_NOTIFY_DEVICE_REGISTER, HANDLER(MSG_NOTIFY_DEVICE_REGISTER), sizeof(NOTIFY_DEVICE_REGISTER),
     fromServer, kControl},

    {MSG_RLY_REQUEST_R, HANDLER(MSG_RLY_REQUEST_R), sizeof(RLY_REQUEST_R), fromServer, kControl},
    {MSG_RLY_REQUEST_R2, HANDLER(MSG_RLY_REQUEST_R2), sizeof(RLY_REQUEST_R2), fromServer, kControl},
    {MSG_RLY_REQUEST4_R, HANDLER(MSG_RLY_REQUEST_R), sizeof(RLY_REQUEST_R), fromServer, kControl},

    {MSG_P2P_PRECHECK1_R, HANDLER(MSG_P2P_PRECHECK1_R), sizeof(P2P_PRECHECK1_R), fromServer, kControl},
    {MSG_P2P_PRECHECK2_R, HANDLER(MSG_P2P_PRECHECK1_R), sizeof(P2P_PRECHECK1_R), fromServer, kControl},
    {MSG_P2P_PRECHECK2_EX_R, HANDLER(MSG_P2P_PRECHECK1_R), sizeof(P2P_PRECHECK1_R), fromServer, kControl},
    {MSG_DEVICE_NOT_LOGIN, HANDLER(MSG_DEVICE_NOT_LOGIN), sizeof(DEVICE_NOT_LOGIN), fromServerQuietly,
     kControl},
    {MSG_DEVICE_IS_SLEEP, HANDLER(MSG_DEVICE_IS_SLEEP), sizeof(DEVICE_CURRENT_STATUS), fromServer, kControl},
    {MSG_AUTHORIZATION_FAILED, HANDLER(MSG_AUTHORIZATION_FAILED), sizeof(AUTHORIZATION_FAILED), fromServer,
     kControl},
    {MSG_CHECK_DEVICE_STATUS_R, HANDLER(MSG_CHECK_DEVICE_STATUS_R), sizeof(CHECK_DEVICE_STATUS_R), fromServer,
     kControl},

    {MSG_P2P_PUNCH_TO, HANDLER(MSG_P2P_PUNCH_TO), sizeof(PUNCH_TO), fromServer, kControl},
    {MSG_RLY_SESSION_INFO, HANDLER(MSG_RLY_SESSION_INFO), sizeof(RLY_SESSION_INFO), fromServer, kControl},

    {MSG_P2P_KNOCK, HANDLER(MSG_P2P_KNOCK), sizeof(P2P_KNOCK), fromAnybody, kControl},
    {MSG_P2P_KNOCK_R, HANDLER(MSG_P2P_KNOCK_R), sizeof(P2P_KNOCK), fromAnybody, kControl},
    {MSG_P2P_KNOCK_BY_PORT, HANDLER(MSG_P2P_KNOCK), sizeof(P2P_KNOCK), fromAnybody, kControl},
    {MSG_P2P_KNOCK_RR, HANDLER(MSG_P2P_KNOCK_RR), sizeof(P2P_KNOCK), fromAnybody, kControl},
    {MSG_P2P_KNOCK_R_BY_PORT, HANDLER(MSG_P2P_KNOCK_R), sizeof(P2P_KNOCK), fromAnybody, kControl},
    {MSG_P2P_KNOCK_RR_BY_PORT, HANDLER(MSG_P2P_KNOCK_RR), sizeof(P2P_KNOCK), fromAnybody, kControl},
    {MSG_P2P_PACKET_C2D, HANDLER(MSG_P2P_PACKET_C2D), 0, fromAnybody, kSessionTraffic},
    {MSG_P2P_PACKET_D2C, HANDLER(MSG_P2P_PACKET_D2C), 0, fromAnybody, kSessionTraffic},
    {MSG_P2P_CLOSE_C2D, HANDLER(MSG_P2P_CLOSE_C2D), 0, fromAnybody, kControl},
    {MSG_P2P_CLOSE_D2C, HANDLER(MSG_P2P_CLOSE_D2C), 0, fromAnybody, kControl},
    {MSG_P2P_ALIVE_C2D, HANDLER(MSG_P2P_ALIVE_C2D), 0, fromAnybody, kSessionTraffic},
    {MSG_P2P_ALIVE_D2C, HANDLER(MSG_P2P_ALIVE_D2C), 0, fromAnybody, kSessionTraffic},

    {MSG_RLY_PACKET_S2D, HANDLER(MSG_RLY_PACKET_S2D), 0, fromAnybody, kSessionTraffic},
    {MSG_RLY_PACKET_S2C, HANDLER(MSG_RLY_PACKET_S2C), 0, fromAnybody, kSessionTraffic},
    {MSG_RLY_CLOSE_S2D, HANDLER(MSG_RLY_CLOSE_S2D), 0, fromAnybody, kControl},
    {MSG_RLY_CLOSE_S2C, HANDLER(MSG_RLY_CLOSE_S2C), 0, fromAnybody, kControl},
    {MSG_RLY_ALIVE_S2D, HANDLER(MSG_RLY_ALIVE_S2D), 0, fromAnybody, kSessionTraffic},
    {MSG_RLY_ALIVE_S2C, HANDLER(MSG_RLY_ALIVE_S2C), 0, fromAnybody, kSessionTraffic},

    // The oldest search has no body to speak of, and is answered all the same.
    {MSG_LAN_SEARCH, HANDLER(MSG_LAN_SEARCH), 0, fromAnybody, kControl},
    {MSG_LAN_SEARCH_R, HANDLER(MSG_LAN_SEARCH_R), sizeof(LAN_SEARCH_R), fromAnybody, kControl},
    {MSG_LAN_SEARCH_4, HANDLER(MSG_LAN_SEARCH_4), sizeof(LAN_SEARCH4), fromAnybody, kControl},
    {MSG_LAN_SEARCH_BY_PORT, HANDLER(MSG_LAN_SEARCH), 0, fromAnybody, kControl},

    {MSG_QUERY_DEVICE5_R, HANDLER(MSG_QUERY_DEVICE5_R), sizeof(DEVICE_INFO5), fromMaster, kControl},
    {MSG_QUERY_DEVICE5_R_OTHER, HANDLER(MSG_QUERY_DEVICE_OTHER), 0, fromMaster, kControl},

    {MSG_HELLO1_R, HANDLER(HELLO_R), sizeof(HELLO1_R), fromServer, kControl},
    {MSG_HELLO1_R_OTHER, HANDLER(MSG_HELLO1_R_OTHER), 0, fromServer, kControl},
};

#undef HANDLER

constexpr bool outOfOrder(const Route& route, const Route& next) {
    return route.type >= next.type;
}
static_assert(std::adjacent_find(std::begin(kRoutes), std::end(kRoutes), outOfOrder) == std::end(kRoutes));

const Route* findRoute(uint16_t type) {
    const Route* found = std::partition_point(std::begin(kRoutes), std::end(kRoutes),
                                              [type](const Route& route) { return route.type < type; });
    return found != std::end(kRoutes) && found->type == type ? found : nullptr;
}

}  // namespace

void _PELX_Packet_Handler(const Received& packet) {
    if (!coreRunning()) return;
    const Route* route = findRoute(packet.header.Type);
    if (route == nullptr) {
        LOG_W("[_PELX_Packet_Handler][_PELX_thread_UDPrecv] Receive unknow message from %s:%d, type=%d",
              packet.ip, packet.hostPort(), packet.header.Type);
        return;
    }
    if (!route->admits(packet, route->handler)) return;
    if (packet.body.size() < route->shortestBody) {
        LOG_AT(LEVEL_ERROR, "[%s] Not enough content @%d", route->handler.name, __LINE__);
        return;
    }
    route->handler.run(packet);
    if (route->purpose == kControl) gProgress.notify();
}
