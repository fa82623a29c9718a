// The agent's LAN-direct path: a port mapping of a session on the LAN connects straight to the device
// and copies bytes itself, past the stream. One thread, "tnl_agent_lan_dir", serves every such channel;
// the accept threads set them up.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "allocation.h"
#include "module/state.h"
#include "module/tunnel_log.h"

namespace pelx::tunnel {
namespace {

constexpr int kWatchMs = 1000;
constexpr int kConnectWaitMs = 1000;
constexpr uint16_t kVerifyTimeoutMs = 1000;
constexpr int kVerifyTries = 3;
constexpr auto kVerifyRetry = Millis(500);
/// One read of a direction.
constexpr size_t kForwardUnit = 8196;
/// Reads of a direction in one pass, which holds gLOCK: a device that sends as fast as the local client
/// takes would otherwise keep every other channel and session from it.
constexpr int kUnitsPerPass = 8;

std::atomic<int> gLanWakeFd{-1};

enum class Step { Idle, Moved, Failed };

/// What one direction did in a pass.
Step P2PTunnelAgent_LanDirect_Forward(int from, short fromEvents, int to, short toEvents,
                                      st_LanDirectRemainData& remain, uint8_t& closed) {
    if (remain.size > 0) {
        // Nothing new is read in this direction while an older part waits.
        if ((toEvents & (POLLOUT | POLLERR | POLLHUP)) == 0) return Step::Idle;
        // Never waits, whatever the socket's mode: this runs under gLOCK.
        const ssize_t sent = send(to, remain.buf + remain.offset, remain.size, MSG_NOSIGNAL | MSG_DONTWAIT);
        if (sent < 0) {
            LOG_E("resend error[%d:%d]", static_cast<int>(sent), errno);
            return errno == EAGAIN || errno == ENOBUFS ? Step::Idle : Step::Failed;
        }
        remain.offset += static_cast<uint32_t>(sent);
        remain.size -= static_cast<uint32_t>(sent);
        if (remain.size == 0) {
            qova_platform_free(remain.buf);
            remain = {};
        }
        return Step::Moved;
    }
    if (closed != 0 || (fromEvents & (POLLIN | POLLHUP | POLLERR)) == 0) return Step::Idle;
    char buffer[kForwardUnit];
    for (int unit = 0;; ++unit) {
        if (unit == kUnitsPerPass) return Step::Moved;  // the rest at the next pass, which the poll starts
        const ssize_t got = recv(from, buffer, sizeof(buffer), MSG_DONTWAIT);
        if (got < 0) {
            if (errno != EAGAIN && errno != EINTR) return Step::Failed;
            return unit > 0 ? Step::Moved : Step::Idle;
        }
        if (got == 0) {
            // Nothing of this direction waits any more: its end goes on to the other side, which may
            // still answer in the other direction, as it would to a client of its own.
            closed = 1;
            if (shutdown(to, SHUT_WR) != 0 && errno != ENOTCONN) {
                LOG_E("[%s] shutdown error[%d]", __func__, errno);
                return Step::Failed;
            }
            return Step::Moved;
        }
        const ssize_t sent = send(to, buffer, static_cast<size_t>(got), MSG_NOSIGNAL | MSG_DONTWAIT);
        if (sent == got) {
            if (static_cast<size_t>(got) == sizeof(buffer)) continue;
            return Step::Moved;
        }
        if (sent < 0 && errno != EAGAIN && errno != ENOBUFS) {
            LOG_E("[%s] send error[%d:%d]", __func__, static_cast<int>(sent), errno);
            return Step::Failed;
        }
        const size_t kept = static_cast<size_t>(got) - static_cast<size_t>(std::max<ssize_t>(sent, 0));
        remain.buf = static_cast<char*>(qova_platform_malloc(static_cast<int32_t>(kept)));
        if (remain.buf == nullptr) return Step::Failed;  // a hole would follow
        std::memcpy(remain.buf, buffer + (got - static_cast<ssize_t>(kept)), kept);
        remain.size = static_cast<uint32_t>(kept);
        remain.offset = 0;
        return Step::Moved;
    }
}

/// The sockets of one pass: the wake-up first, then each LAN-direct channel's one or two, side by side.
/// It has room for two of every channel of every session, as many as may be LAN-direct at once.
struct LanWatch {
    struct Owner {
        int16_t sid;
        int16_t ch;
    };
    Block<pollfd> fds;
    Block<Owner> owners;
    nfds_t room = 0;
    nfds_t count = 0;

    void add(int fd, short events, int32_t sid, int32_t ch) {
        if (count == room) return;  // never: two a channel at most
        fds[count] = {fd, events, 0};
        owners[count] = {static_cast<int16_t>(sid), static_cast<int16_t>(ch)};
        ++count;
    }
    /// The end of the entries of the channel whose first entry is `first`.
    nfds_t endOf(nfds_t first) const {
        nfds_t end = first + 1;
        while (end < count && owners[end].sid == owners[first].sid && owners[end].ch == owners[first].ch)
            ++end;
        return end;
    }
    /// What the poll found on the socket among the entries [first, end).
    short eventsOf(nfds_t first, nfds_t end, int fd) const {
        short events = 0;
        for (nfds_t i = first; i < end; ++i) {
            if (fds[i].fd == fd) events |= fds[i].revents;
        }
        return events;
    }
};

/// A watch for every channel of `sessions` sessions, or null when memory ran out.
Owned<LanWatch> makeWatch(int32_t sessions) {
    Owned<LanWatch> watch = makeOwned<LanWatch>();
    if (watch == nullptr) return nullptr;
    watch->room = 1 + 2 * static_cast<nfds_t>(kChannels) * static_cast<nfds_t>(sessions);
    watch->fds = makeBlock<pollfd>(watch->room);
    watch->owners = makeBlock<LanWatch::Owner>(watch->room);
    if (watch->fds == nullptr || watch->owners == nullptr) return nullptr;
    return watch;
}

/// Forwards both ways of the channel whose entries are [first, end); true when it has ended and was
/// released. Runs under gLOCK, so that no other thread closes its sockets meanwhile (a session's end
/// releases every channel).
bool serveChannel(const LanWatch& watch, nfds_t first, nfds_t end, st_P2PTunnelHandler& handler, int32_t ch) {
    st_P2PTunnelInfo& info = handler.info[ch];
    if (info.isUsed != kChannelInUse || info.isLanDirect == 0) return false;
    const int inner = info.internalLanDirectFd;
    const int outer = info.externalLanDirectFd;
    const short innerEvents = watch.eventsOf(first, end, inner);
    const short outerEvents = watch.eventsOf(first, end, outer);
    const Step up = P2PTunnelAgent_LanDirect_Forward(inner, innerEvents, outer, outerEvents,
                                                     info.localToRemoteRemain, info.bL2Rclose);
    Step down = Step::Idle;
    if (up != Step::Failed) {
        down = P2PTunnelAgent_LanDirect_Forward(outer, outerEvents, inner, innerEvents,
                                                info.remoteToLocalRemain, info.bR2Lclose);
    }
    // A direction ends when its end was read, with nothing of it waiting; the channel when both have.
    const bool ended = info.bL2Rclose != 0 && info.bR2Lclose != 0;
    if (up != Step::Failed && down != Step::Failed && !ended) {
        // Only what moved counts as the session's traffic: a pass that another socket woke moved nothing
        // here.
        if (up == Step::Moved || down == Step::Moved) handler.LastTransmissionTime = nowSeconds();
        return false;
    }
    if (ended) LOG_I("[%s] all direction closed", __func__);
    ReleaseTunnelInfo(&info);
    return true;
}

/// Serves every LAN-direct channel that the poll watched, each once however many of its sockets are.
void P2PTunnelAgent_LanDirect_Check(const LanWatch& watch) {
    for (nfds_t first = 1; first < watch.count;) {
        const nfds_t end = watch.endOf(first);
        const int32_t sid = watch.owners[first].sid;
        const int32_t ch = watch.owners[first].ch;
        st_P2PTunnelHandler& handler = gP2PTunnelHandler[sid];
        bool released = false;
        {
            const Lock lock(channelLock());
            released = serveChannel(watch, first, end, handler, ch);
        }
        first = end;
        // The server never had the channel. The word goes without gLOCK, and as a control message: this
        // thread serves every session, so it never waits for one's room.
        if (!released) continue;
        const StreamUse use(handler.stream);
        if (use)
            SendTunnelDataClose(handler, use.id(), static_cast<uint8_t>(ch), TUNNEL_DATA_CLOSE_SOCKET_ERR);
    }
}

/// Its argument is the watch, which it owns.
void* _thread_AgentLanDirectHandler(void* argument) {
    qova_platform_set_thread_name("tnl_agent_lan_dir");
    const Owned<LanWatch> watch(static_cast<LanWatch*>(argument));
    while (gFlagP2PTunnelAgentRun != 0) {
        watch->count = 0;
        watch->add(gLanWakeFd, POLLIN, -1, -1);
        for (int32_t sid = 0; sid < gMaxConnectionAllowed; ++sid) {
            st_P2PTunnelHandler& handler = gP2PTunnelHandler[sid];
            if (handler.isUsed == 0 || handler.isProxy == 0) continue;
            const Lock lock(channelLock());
            for (int32_t ch = 0; ch < kChannels; ++ch) {
                const st_P2PTunnelInfo& info = handler.info[ch];
                if (info.isUsed != kChannelInUse || info.isLanDirect == 0) continue;
                if (info.bL2Rclose == 0 || info.localToRemoteRemain.size > 0) {
                    if (info.localToRemoteRemain.size > 0) {
                        watch->add(info.externalLanDirectFd, POLLOUT, sid, ch);
                    } else {
                        watch->add(info.internalLanDirectFd, POLLIN, sid, ch);
                    }
                }
                if (info.bR2Lclose == 0 || info.remoteToLocalRemain.size > 0) {
                    if (info.remoteToLocalRemain.size > 0) {
                        watch->add(info.internalLanDirectFd, POLLOUT, sid, ch);
                    } else {
                        watch->add(info.externalLanDirectFd, POLLIN, sid, ch);
                    }
                }
            }
        }
        const int ready = poll(watch->fds.get(), watch->count, kWatchMs);
        if (ready < 0 && errno != EINTR) LOG_W("poll errno %d", errno);
        if (ready <= 0) continue;
        uint64_t drained = 0;
        while (read(gLanWakeFd, &drained, sizeof(drained)) > 0) {
        }
        P2PTunnelAgent_LanDirect_Check(*watch);
    }
    LOG_I("[%s] exit", __func__);
    return nullptr;
}

/// A non-blocking socket connected to the device's LAN address, or -1. The wait for the device's answer
/// also watches the mapping's listening socket, whose shutdown by the mapping's stop ends it.
int connectDirect(uint32_t address, uint16_t port, MappingStop stop) {
    const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) {
        LOG_E("Failed create LAN direct socket[%d]", fd);
        return -1;
    }
    if (PELX_Set_TCP_Socket_Option(fd, 0, false) < 0) {
        LOG_E("Failed setup socket[%d]", fd);
        pelx_socket_closeT(fd);
        return -1;
    }
    sockaddr_in target{};
    target.sin_family = AF_INET;
    target.sin_port = htons(port);
    target.sin_addr.s_addr = address;
    const int started = connect(fd, reinterpret_cast<const sockaddr*>(&target), sizeof(target));
    const bool underway = started == 0 || errno == EINPROGRESS;
    char text[INET_ADDRSTRLEN] = {};
    inet_ntop(AF_INET, &target.sin_addr, text, sizeof(text));
    LOG_I("LAN direct socket[%d] connect to remote [%s:%d] ret[%d]", fd, text, port, started);
    // Events 0 on the listening socket: only its hang-up, once the stop has shut it, ends the wait.
    pollfd watch[2] = {{fd, POLLOUT, 0}, {stop.listenFd, 0, 0}};
    int error = 0;
    socklen_t size = sizeof(error);
    if (!underway || !stop.running || poll(watch, 2, kConnectWaitMs) <= 0 || watch[0].revents == 0 ||
        getsockopt(fd, SOL_SOCKET, SO_ERROR, &error, &size) != 0 || error != 0) {
        LOG_E("Failed connect socket[%d]", fd);
        pelx_socket_closeT(fd);
        return -1;
    }
    return fd;
}

}  // namespace

bool startLanDirect(Thread& thread) {
    Owned<LanWatch> watch = makeWatch(gMaxConnectionAllowed);
    if (watch == nullptr) {
        LOG_E("no memory for the watch");
        return false;
    }
    gLanWakeFd = eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
    if (gLanWakeFd < 0) return false;
    LanWatch* handed = watch.release();  // the thread's, once it has started
    if (thread.start(_thread_AgentLanDirectHandler, handed)) return true;
    destroy(handed);
    return false;
}

void stopLanDirect(Thread& thread) {
    wakeLanDirect();
    thread.join();
    if (gLanWakeFd >= 0) close(gLanWakeFd);
    gLanWakeFd = -1;
}

LanChoice chooseLanDirect(int32_t sid, uint16_t remotePort, MappingStop stop) {
    st_P2PTunnelHandler& handler = gP2PTunnelHandler[sid];
    int32_t verified = TUNNEL_ER_VERIFY_PENDING;
    for (int tries = 0; tries < kVerifyTries && verified == TUNNEL_ER_VERIFY_PENDING && stop.running;
         ++tries) {
        // The other verification's answer is not waited for: only the mapping's stop ends the pause early.
        if (tries > 0) {
            LOG_I("SID[%d] LAN direct verification waits for another, try %d", sid, tries + 1);
            if (verifyAnswered().waitUntil(Deadline::after(kVerifyRetry), [&] { return !stop.running; }))
                break;
        }
        verified = P2PTunnelAgent_Check_Port_Valid(sid, remotePort, kVerifyTimeoutMs, &stop.running);
    }
    // A stopped mapping takes no connection further, whatever the verification answered.
    if (!stop.running) return {false, -1};
    if (verified != 0) {
        LOG_E("LAN direct remote port verify fail[%d]", verified);
        return {false, -1};
    }
    const int direct = connectDirect(handler.remoteIP, remotePort, stop);
    if (!stop.running) {
        if (direct >= 0) pelx_socket_closeT(direct);
        return {false, -1};
    }
    return {true, direct};
}

void wakeLanDirect() {
    const uint64_t one = 1;
    if (gLanWakeFd >= 0 && write(gLanWakeFd, &one, sizeof(one)) < 0) LOG_W("wake errno %d", errno);
}

}  // namespace pelx::tunnel
