// The stress program's tunnel calls: tunnel sessions and mappings through which a local connection's echo
// is checked, and the calls on tunnel sessions and mappings that are live, ended or made up. The workers'
// threads.
#include "workers.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstring>
#include <string>
#include <vector>

#include "choices.h"
#include "pelx/tunnel_agent.h"
#include "pelx/tunnel_server.h"
#include "plan.h"

namespace stress {

namespace {

// The connected socket belongs to the caller, who must close it; -1 means that nothing is left
// open.
int connectLocally(uint16_t port) {
    const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(port);
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
        close(fd);
        return -1;
    }
    return fd;
}

/// Sends bytes through the mapping to the device's echo service and checks what comes back; a tunnel that
/// breaks meanwhile only ends the exchange.
void echoThroughTunnel(World& world, std::mt19937& random, uint16_t localPort) {
    const int fd = connectLocally(localPort);
    if (fd < 0) return;
    const auto seed = static_cast<uint32_t>(random());
    std::vector<char> sent(static_cast<size_t>(uniform(random, 1, 50000)));
    for (size_t i = 0; i < sent.size(); ++i) sent[i] = streamByte(seed, i);
    size_t written = 0, read = 0;
    std::vector<char> echo(sent.size());
    const auto end = std::chrono::steady_clock::now() + 3s;
    while (read < sent.size() && !world.ending && std::chrono::steady_clock::now() < end) {
        // Room to write is asked for only while bytes are left to send. A connected socket is
        // writable nearly all the time, so asking further would make poll return at once and the
        // loop spin while it waits for the echo.
        pollfd watch{fd, static_cast<short>(POLLIN | (written < sent.size() ? POLLOUT : 0)), 0};
        // The short wait lets the loop look at world.ending and the deadline about every 50 ms
        // even when the tunnel is silent.
        if (poll(&watch, 1, 50) <= 0) continue;
        if ((watch.revents & POLLOUT) != 0) {
            // Sending and receiving take turns without blocking. Sending all of up to 50000 bytes
            // first could stall once the buffers on the way are full of echo that nobody reads.
            const ssize_t size =
                send(fd, sent.data() + written, sent.size() - written, MSG_NOSIGNAL | MSG_DONTWAIT);
            if (size < 0) break;
            written += static_cast<size_t>(size);
        }
        if ((watch.revents & POLLIN) != 0) {
            const ssize_t size = recv(fd, echo.data() + read, echo.size() - read, MSG_DONTWAIT);
            // The loop runs only while echo has room, so 0 here means that the other end closed,
            // not that nothing was asked for.
            if (size <= 0) break;
            // The piece is compared at its own place: with read at 1000 and 500 bytes arriving,
            // bytes 1000 to 1499 are checked. The report names the start of the piece, hence
            // "near".
            if (std::memcmp(echo.data() + read, sent.data() + read, static_cast<size_t>(size)) != 0) {
                world.wrong("the tunnel's echo differs near byte " + std::to_string(read));
                break;
            }
            read += static_cast<size_t>(size);
        } else if ((watch.revents & (POLLHUP | POLLERR)) != 0) {
            break;
        }
    }
    // read moves on only after a piece has matched, so the total holds just verified bytes, also
    // when the exchange broke off.
    world.tunnelBytes.fetch_add(read, std::memory_order_relaxed);
    close(fd);
}

}  // namespace

void tunnelBytes(World& world, Activity& activity, std::mt19937& random) {
    const int32_t sid = world.sessions.pick(random);
    switch (uniform(random, 0, 6)) {
        case 0:
        case 1: {
            int32_t verdict = 0;
            int32_t tunnel = 0;
            {
                // The inner block keeps the deadline to the one blocking call, apart from the work
                // on the pool after it.
                const Timed call(activity, "P2PTunnelAgent_Attach_Connect", kTunnelConnect);
                tunnel = P2PTunnelAgent_Attach_Connect(
                    sid, chance(random, 0.9) ? kTunnelChannel : uniform(random, -1, 40), nullptr, 0,
                    orNull(random, &verdict));
            }
            // The tunnel is not disconnected here: it stays in the pool for later turns of any
            // worker to map, query or end.
            if (tunnel >= 0) world.tunnels.put(tunnel, random);
            break;
        }
        case 2: {
            // Workers draw from the same few ports and can meet on one; a mapping that is refused
            // simply ends the turn.
            const auto localPort = static_cast<uint16_t>(uniform(random, 20000, 20063));
            int32_t mapping = 0;
            {
                const Timed call(activity, "P2PTunnelAgent_PortMapping", kMapping);
                mapping = P2PTunnelAgent_PortMapping(world.tunnels.pick(random), localPort,
                                                     chance(random, 0.9) ? kEchoPort : 1);
            }
            if (mapping < 0) break;
            // Once in the pool, the mapping can be stopped by another worker's case 3 during the
            // echo. That is why a broken exchange is not reported as wrong, and why the stop below
            // may come second.
            world.mappings.put(mapping, random);
            echoThroughTunnel(world, random, localPort);
            const Timed call(activity, "P2PTunnelAgent_StopPortMapping", kQuick);
            P2PTunnelAgent_StopPortMapping(static_cast<uint32_t>(mapping));
            break;
        }
        case 3: {
            const Timed call(activity, "P2PTunnelAgent_StopPortMapping", kQuick);
            // The cast wraps a negative ID into a large one: -1 goes in as 4294967295.
            P2PTunnelAgent_StopPortMapping(static_cast<uint32_t>(world.mappings.pick(random)));
            break;
        }
        case 4: {
            const Timed call(activity, "P2PTunnel_SetBufSize and the like", kQuick);
            // Each call draws its own ID, so the two may concern different tunnels.
            P2PTunnel_SetBufSize(world.tunnels.pick(random), uniform(random, -1, 1 << 20));
            P2PTunnel_LastIOTime(world.tunnels.pick(random));
            break;
        }
        case 5: {
            const Timed call(activity, "the tunnel server's calls on a client", kQuick);
            P2PTunnelServer_Listen_Abort(sid, kTunnelChannel);
            P2PTunnelServer_Disconnect(sid);
            break;
        }
        default: {
            const Timed call(activity, "P2PTunnelAgent_Disconnect or Stop", kQuick);
            switch (uniform(random, 0, 2)) {
                case 0:
                    P2PTunnelAgent_Disconnect(world.tunnels.pick(random));
                    break;
                case 1:
                    P2PTunnelAgent_Abort(world.tunnels.pick(random));
                    break;
                default:
                    // An attach blocks the worker that makes it, so one that this call interrupts
                    // is another worker's, on the same session and channel.
                    P2PTunnelAgent_Attach_Connect_Stop(sid, kTunnelChannel);
                    break;
            }
            break;
        }
    }
    // Counts turns rather than library calls: a turn that maps, echoes and stops adds 1, as does
    // one whose mapping failed.
    world.calls.fetch_add(1, std::memory_order_relaxed);
    pause(random, 50);
}

}  // namespace stress
