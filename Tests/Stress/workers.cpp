#include "workers.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <thread>
#include <vector>

#include "node.h"
#include "pelx/av.h"
#include "pelx/crypto.h"
#include "pelx/json.h"
#include "pelx/rdt.h"
#include "pelx/schl.h"
#include "pelx/tunnel_agent.h"
#include "pelx/tunnel_server.h"
#include "plan.h"

namespace stress {
namespace {

using namespace std::chrono_literals;
using std::chrono::milliseconds;

/// For a call that documents no wait of its own: it may still wait for a thread or a lock.
constexpr milliseconds kQuick = 2s;
/// What the tunnel's connect and mapping calls may take, by their descriptions.
constexpr milliseconds kTunnelConnect = 90s;
constexpr milliseconds kMapping = 5s;
constexpr milliseconds kModuleEnd = 10s;
constexpr uint32_t kConnectSec = 5;
constexpr int kMostSessions = 4;

int32_t uniform(std::mt19937& random, int32_t low, int32_t high) {
    return std::uniform_int_distribution<int32_t>(low, high)(random);
}

bool chance(std::mt19937& random, double probability) {
    return std::bernoulli_distribution(probability)(random);
}

void pause(std::mt19937& random, int32_t mostMs) {
    std::this_thread::sleep_for(milliseconds(uniform(random, 0, mostMs)));
}

/// A channel: mostly the module's own, sometimes another one or none at all.
uint8_t channelFor(std::mt19937& random, uint8_t own) {
    if (chance(random, 0.8)) return own;
    return static_cast<uint8_t>(chance(random, 0.5) ? uniform(random, 0, 31) : uniform(random, 32, 255));
}

/// A size for a buffer of `room` bytes: mostly within it, else negative or zero. A size beyond the buffer
/// would be the caller's fault; a buffer one byte longer than a call takes tries the call's own limit.
int32_t sizeFor(std::mt19937& random, int32_t room) {
    switch (uniform(random, 0, 9)) {
        case 0:
            return -1;
        case 1:
            return 0;
        case 2:
            return INT32_MIN;
        case 3:
            return room;
        default:
            return uniform(random, 1, room);
    }
}

/// The buffer, or now and then none.
template <class T>
T* orNull(std::mt19937& random, T* buffer) {
    return chance(random, 0.1) ? nullptr : buffer;
}

// --- The core

constexpr char kEchoMark[4] = {'e', 'c', 'h', 'o'};
constexpr int32_t kEchoHead = 12;

void checkEcho(World& world, const char* datagram, int32_t size) {
    // An echo begins with a mark, then names its stream and place, and the rest follows from them. Other
    // datagrams come on channel 0 too: those of a module that a worker started there.
    if (size < kEchoHead || std::memcmp(datagram, kEchoMark, sizeof kEchoMark) != 0) return;
    uint32_t seed = 0, at = 0;
    std::memcpy(&seed, datagram + 4, 4);
    std::memcpy(&at, datagram + 8, 4);
    for (int32_t i = kEchoHead; i < size; ++i) {
        if (datagram[i] != streamByte(seed, at + static_cast<uint64_t>(i))) {
            world.wrong("an echoed datagram differs at byte " + std::to_string(i));
            return;
        }
    }
    world.datagrams.fetch_add(1, std::memory_order_relaxed);
}

}  // namespace

void Pool::put(int32_t handle, std::mt19937& random) {
    slots_[static_cast<size_t>(uniform(random, 0, static_cast<int32_t>(slots_.size()) - 1))].store(handle);
}

int32_t Pool::pick(std::mt19937& random) const {
    switch (uniform(random, 0, 9)) {
        case 0:
            return -uniform(random, 1, 3);
        case 1:
            return chance(random, 0.5) ? INT32_MAX : INT32_MIN;
        case 2:
            return uniform(random, 0, 300);
        default:
            return slots_[static_cast<size_t>(uniform(random, 0, static_cast<int32_t>(slots_.size()) - 1))];
    }
}

void World::wrong(const std::string& what) {
    std::fprintf(stderr, "stress: seed %u: wrong bytes: %s\n", seed, what.c_str());
    wrongBytes = true;
}

void startModules() {
    lab::succeeded(PELX_Initialize2(0), "PELX_Initialize2");
    lab::succeeded(avInitialize(kSessions), "avInitialize");
    lab::succeeded(P2PTunnelSetConnectionOption(TUNNEL_CONNECT_MANUAL), "the tunnel's option");
    lab::succeeded(P2PTunnelAgentInitialize2(kSessions, 0), "P2PTunnelAgentInitialize2");
}

void stopModules() {
    P2PTunnelAgentDeInitialize();
    avDeInitialize();
    PELX_DeInitialize();
}

void connectAndClose(World& world, Activity& activity, std::mt19937& random) {
    int open = 0;
    for (size_t slot = 0; slot < Pool::kSize; ++slot)
        open += PELX_Check_Session_Status(world.sessions.at(slot)) == 0;
    if (chance(random, 0.6) && open < kMostSessions) {
        int32_t sid = 0;
        {
            const Timed call(activity, "PELX_Get_SessionID", kQuick);
            sid = PELX_Get_SessionID();
        }
        if (sid < 0) return;
        PELXConnectInput input{.cb = sizeof input, .timeout = kConnectSec};
        std::string_view(lab::kKey).copy(input.auth_key, sizeof input.auth_key);
        const Timed call(activity, "PELX_Connect_ByUIDEx", milliseconds(kConnectSec * 1000));
        if (PELX_Connect_ByUIDEx(lab::kUid, sid, &input) >= 0) {
            world.sessions.put(sid, random);
        }
    } else if (chance(random, 0.3)) {
        const int32_t sid = world.sessions.pick(random);
        const Timed call(activity, "PELX_Session_Close", kQuick);
        PELX_Session_Close(sid);
    } else {
        const Timed call(activity, "PELX_Connect_Stop_BySID", kQuick);
        PELX_Connect_Stop_BySID(world.sessions.pick(random));
    }
    pause(random, 300);
}

void callTheCore(World& world, Activity& activity, std::mt19937& random) {
    const int32_t sid = world.sessions.pick(random);
    char datagram[PELX_MAX_PACKET_SIZE + 1];
    switch (uniform(random, 0, 11)) {
        case 0:
        case 1: {
            // Channel 0 of the device echoes: what comes back must be what went.
            const auto seed = static_cast<uint32_t>(random());
            const auto at = static_cast<uint32_t>(random() % 100000);
            std::memcpy(datagram, kEchoMark, sizeof kEchoMark);
            std::memcpy(datagram + 4, &seed, 4);
            std::memcpy(datagram + 8, &at, 4);
            for (int32_t i = kEchoHead; i < static_cast<int32_t>(sizeof datagram); ++i) {
                datagram[i] = streamByte(seed, at + static_cast<uint64_t>(i));
            }
            const Timed call(activity, "PELX_Session_Write", kQuick);
            PELX_Session_Write(sid, orNull(random, datagram),
                               sizeFor(random, static_cast<int32_t>(sizeof datagram)),
                               chance(random, 0.8) ? 0 : channelFor(random, 0));
            break;
        }
        case 2:
        case 3: {
            const auto timeout = static_cast<uint32_t>(uniform(random, 0, 100));
            char* buffer = orNull(random, datagram);
            const int32_t room = sizeFor(random, static_cast<int32_t>(sizeof datagram));
            const Timed call(activity, "PELX_Session_Read", milliseconds(timeout));
            const int32_t size = PELX_Session_Read(sid, buffer, room, timeout, 0);
            if (size > 0 && (buffer == nullptr || size > room || size > PELX_MAX_PACKET_SIZE)) {
                world.wrong("a read of " + std::to_string(room) + " bytes into " +
                            (buffer == nullptr ? "no buffer" : "a buffer") + " answers " +
                            std::to_string(size));
            } else if (size > 0) {
                checkEcho(world, datagram, size);
            }
            break;
        }
        case 4: {
            st_SInfoEx info{};
            const uint32_t sizes[] = {sizeof info, 92, 0, 1000};
            info.size = sizes[uniform(random, 0, 3)];
            const Timed call(activity, "PELX_Session_Check_Ex", kQuick);
            PELX_Session_Check_Ex(sid, orNull(random, &info));
            break;
        }
        case 5: {
            const uint8_t channel = channelFor(random, static_cast<uint8_t>(uniform(random, 4, 31)));
            const Timed call(activity, "PELX_Session_Channel_ON/OFF", kQuick);
            if (chance(random, 0.5)) {
                PELX_Session_Channel_ON(sid, channel);
            } else {
                PELX_Session_Channel_OFF(sid, channel);
            }
            break;
        }
        case 6: {
            const Timed call(activity, "PELX_Session_Get_Free_Channel", kQuick);
            PELX_Session_Get_Free_Channel(sid);
            break;
        }
        case 7: {
            const auto timeout = static_cast<uint32_t>(uniform(random, 0, 50));
            const Timed call(activity, "PELX_Session_Has_Data", milliseconds(timeout));
            PELX_Session_Has_Data(sid, channelFor(random, 0), timeout);
            break;
        }
        case 8: {
            const Timed call(activity, "PELX_Get_Remote_ProtocolVersion", kQuick);
            PELX_Get_Remote_ProtocolVersion(sid);
            PELX_Check_Session_Status(sid);
            break;
        }
        case 10: {
            st_LanSearchInfo2 found[4]{};
            const int32_t wait = uniform(random, -1, 120);
            const Timed call(activity, "PELX_Lan_Search2", milliseconds(std::max(wait, 0)));
            PELX_Lan_Search2(orNull(random, found), uniform(random, -1, 4), wait);
            break;
        }
        case 11: {
            // A secure channel on a session that may have gone, which is never connected.
            const Timed call(activity, "the secure channel's calls", kQuick);
            PELX_sCHL_CTX* context = nullptr;
            if (PELX_sCHL_CTX_new(PELX_sCHL_ROLE_CLIENT, &context) != 0) break;
            PELX_sCHL* channel = PELX_sCHL_new(context, sid, channelFor(random, 5));
            if (channel != nullptr) {
                PELX_sCHL_read(channel, datagram, sizeof datagram);
                PELX_sCHL_write(channel, datagram, sizeFor(random, static_cast<int32_t>(sizeof datagram)));
                PELX_sCHL_shutdown(channel);
                PELX_sCHL_free(channel);
            }
            PELX_sCHL_CTX_free(context);
            break;
        }
        default: {
            uint16_t number = 0;
            int8_t lost = 0;
            const Timed call(activity, "PELX_Session_Read_Check_Lost", kQuick);
            PELX_Session_Read_Check_Lost(sid, datagram, sizeof datagram, 0, orNull(random, &number),
                                         orNull(random, &lost), channelFor(random, 0));
            break;
        }
    }
    world.calls.fetch_add(1, std::memory_order_relaxed);
    pause(random, 5);
}

// --- AV

namespace {

void checkFrame(World& world, const char* data, int32_t size, const FrameInfo& info, int32_t infoSize) {
    if (infoSize != sizeof info) return;
    const std::vector<char> expected = frameBytes(info.number);
    if (info.size != frameSize(info.number) || info.check != (info.number ^ 0xA5A5A5A5u) ||
        static_cast<size_t>(size) != expected.size() ||
        std::memcmp(data, expected.data(), expected.size()) != 0) {
        world.wrong("video frame " + std::to_string(info.number) + " of " + std::to_string(size) + " bytes");
        return;
    }
    world.frames.fetch_add(1, std::memory_order_relaxed);
}

/// One of the calls on an AV index that a viewer makes while it watches.
void callOnIndex(World& world, Activity& activity, std::mt19937& random, int32_t av) {
    static thread_local std::vector<char> frame(64 * 1024);
    FrameInfo info{};
    switch (uniform(random, 0, 8)) {
        case 0:
        case 1:
        case 2: {
            int32_t actual = 0, expected = 0, infoSize = 0;
            uint32_t number = 0;
            const Timed call(activity, "avRecvFrameData2", kQuick);
            const int32_t size = avRecvFrameData2(
                av, orNull(random, frame.data()), sizeFor(random, static_cast<int32_t>(frame.size())),
                &actual, &expected, orNull(random, reinterpret_cast<char*>(&info)),
                sizeFor(random, sizeof info), &infoSize, &number);
            if (size > 0 && actual == size) checkFrame(world, frame.data(), size, info, infoSize);
            break;
        }
        case 3: {
            const Timed call(activity, "avCheckAudioBuf", kQuick);
            avCheckAudioBuf(av);
            char audio[512];
            avRecvAudioData(av, orNull(random, audio), sizeFor(random, sizeof audio), nullptr, 0, nullptr);
            break;
        }
        case 4: {
            st_AvStatus status{};
            const Timed call(activity, "avStatusCheck", kQuick);
            avStatusCheck(av, orNull(random, &status));
            avClientRecvBufUsageRate(av);
            break;
        }
        case 5: {
            const Timed call(activity, "avClientCleanBuf", kQuick);
            switch (uniform(random, 0, 2)) {
                case 0:
                    avClientCleanBuf(av);
                    break;
                case 1:
                    avClientCleanVideoBuf(av);
                    break;
                default:
                    avClientCleanLocalBuf(av);
                    break;
            }
            break;
        }
        case 6: {
            uint32_t type = 0;
            char message[256];
            const auto timeout = static_cast<uint32_t>(uniform(random, 0, 50));
            const Timed call(activity, "avRecvIOCtrl", milliseconds(timeout));
            avRecvIOCtrl(av, &type, orNull(random, message), sizeFor(random, sizeof message), timeout);
            break;
        }
        case 7: {
            const Timed call(activity, "avSendIOCtrlExit", kQuick);
            avSendIOCtrlExit(av);
            break;
        }
        default: {
            // A server's calls on a client's index, or on no index at all.
            const FrameInfo made = frameInfo(1);
            const Timed call(activity, "avSendFrameData and avServStop", kQuick);
            avSendFrameData(av, orNull(random, frame.data()), sizeFor(random, 4096), orNull(random, &made),
                            sizeFor(random, sizeof made));
            if (chance(random, 0.1)) avServStop(av);
            break;
        }
    }
    world.calls.fetch_add(1, std::memory_order_relaxed);
}

}  // namespace

void watchVideo(World& world, Activity& activity, std::mt19937& random) {
    if (chance(random, 0.5)) {
        AVClientStartInConfig in{};
        in.cb = chance(random, 0.95) ? sizeof in : 8;
        in.pelx_session_id = static_cast<uint32_t>(world.sessions.pick(random));
        in.pelx_channel_id = channelFor(random, kAvChannel);
        in.timeout_sec = static_cast<uint32_t>(uniform(random, 1, 3));
        in.account_or_identity = kAccount;
        in.password_or_token = chance(random, 0.9) ? kPassword : "wrong";
        in.resend = 1;
        in.security_mode = chance(random, 0.5) ? AV_SECURITY_SIMPLE : AV_SECURITY_AUTO;
        AVClientStartOutConfig out{};
        out.cb = sizeof out;
        int32_t av = 0;
        {
            const Timed call(activity, "avClientStartEx", milliseconds(in.timeout_sec * 1000));
            av = avClientStartEx(&in, orNull(random, &out));
        }
        if (av < 0) {
            pause(random, 50);
            return;
        }
        world.avIndexes.put(av, random);
        const auto end = std::chrono::steady_clock::now() + milliseconds(uniform(random, 100, 2000));
        while (!world.ending && std::chrono::steady_clock::now() < end) {
            callOnIndex(world, activity, random, chance(random, 0.8) ? av : world.avIndexes.pick(random));
            std::this_thread::sleep_for(1ms);  // frames come without an event to wait on
        }
        if (chance(random, 0.8)) {
            const Timed call(activity, "avClientStop", kQuick);
            avClientStop(av);
        }
    } else if (chance(random, 0.7)) {
        callOnIndex(world, activity, random, world.avIndexes.pick(random));
    } else {
        const Timed call(activity, "avClientStop/Exit", kQuick);
        if (chance(random, 0.5)) {
            avClientStop(world.avIndexes.pick(random));
        } else {
            avClientExit(world.sessions.pick(random), channelFor(random, kAvChannel));
        }
    }
}

// --- RDT

namespace {

/// Writes a piece of the stream and reads its echo, which must be the same bytes: false once it fails.
bool echoPiece(World& world, Activity& activity, std::mt19937& random, int32_t id, uint32_t seed,
               uint64_t& at) {
    std::vector<char> piece(static_cast<size_t>(uniform(random, 1, 8000)));
    for (size_t i = 0; i < piece.size(); ++i) piece[i] = streamByte(seed, at + i);
    {
        // A write waits only above 4 MiB unacknowledged; a piece never comes near.
        const Timed call(activity, "RDT_Write", kQuick);
        if (RDT_Write(id, piece.data(), static_cast<int32_t>(piece.size())) !=
            static_cast<int32_t>(piece.size())) {
            return false;
        }
    }
    std::vector<char> echo(piece.size());
    for (size_t got = 0; got < echo.size();) {
        constexpr int32_t kReadMs = 3000;
        const Timed call(activity, "RDT_Read", milliseconds(kReadMs));
        const int32_t size =
            RDT_Read(id, echo.data() + got, static_cast<int32_t>(echo.size() - got), kReadMs);
        if (size <= 0) return false;
        if (std::memcmp(echo.data() + got, piece.data() + got, static_cast<size_t>(size)) != 0) {
            world.wrong("the stream's echo differs near byte " + std::to_string(at + got));
            return false;
        }
        got += static_cast<size_t>(size);
    }
    at += piece.size();
    world.streamBytes.fetch_add(piece.size(), std::memory_order_relaxed);
    return true;
}

void callOnStream(World& world, Activity& activity, std::mt19937& random) {
    const int32_t id = world.streams.pick(random);
    char buffer[256];
    const Timed call(activity, "an RDT call", kQuick);
    switch (uniform(random, 0, 6)) {
        case 0: {
            st_RDT_Status status{};
            RDT_Status_Check(id, orNull(random, &status));
            break;
        }
        case 1:
            RDT_Read(id, orNull(random, buffer), sizeFor(random, sizeof buffer), 0);
            break;
        case 2:
            RDT_Write(id, orNull(random, buffer), chance(random, 0.5) ? -1 : 0);
            break;
        case 3:
            RDT_Abort(id);
            break;
        case 4:
            RDT_Flush(id);
            break;
        case 5:
            RDT_Set_Max_SendBuffer_Size(id, uniform(random, -2, 100000));
            break;
        default:
            RDT_Create_Exit(world.sessions.pick(random), channelFor(random, kRdtChannel));
            break;
    }
    world.calls.fetch_add(1, std::memory_order_relaxed);
}

}  // namespace

void streamBytes(World& world, Activity& activity, std::mt19937& random) {
    if (chance(random, 0.5)) {
        callOnStream(world, activity, random);
        pause(random, 20);
        return;
    }
    const int32_t timeout = uniform(random, 200, 2000);
    int32_t id = 0;
    {
        const Timed call(activity, "RDT_Create", milliseconds(timeout));
        id = RDT_Create(world.sessions.pick(random), timeout, channelFor(random, kRdtChannel));
    }
    if (id < 0) {
        pause(random, 50);
        return;
    }
    world.streams.put(id, random);
    const auto seed = static_cast<uint32_t>(random());
    uint64_t at = 0;
    for (int pieces = uniform(random, 1, 20); pieces > 0 && !world.ending; --pieces) {
        if (!echoPiece(world, activity, random, id, seed, at)) break;
    }
    // A graceful end waits for the peer: 5 s of silence at most, and 5 s more for the answer to the end.
    const Timed call(activity, "RDT_Destroy or RDT_Abort", 10s + kQuick);
    if (chance(random, 0.5)) {
        RDT_Destroy(id);
    } else {
        RDT_Abort(id);
    }
}

// --- The tunnel

namespace {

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
        pollfd watch{fd, static_cast<short>(POLLIN | (written < sent.size() ? POLLOUT : 0)), 0};
        if (poll(&watch, 1, 50) <= 0) continue;
        if ((watch.revents & POLLOUT) != 0) {
            const ssize_t size =
                send(fd, sent.data() + written, sent.size() - written, MSG_NOSIGNAL | MSG_DONTWAIT);
            if (size < 0) break;
            written += static_cast<size_t>(size);
        }
        if ((watch.revents & POLLIN) != 0) {
            const ssize_t size = recv(fd, echo.data() + read, echo.size() - read, MSG_DONTWAIT);
            if (size <= 0) break;
            if (std::memcmp(echo.data() + read, sent.data() + read, static_cast<size_t>(size)) != 0) {
                world.wrong("the tunnel's echo differs near byte " + std::to_string(read));
                break;
            }
            read += static_cast<size_t>(size);
        } else if ((watch.revents & (POLLHUP | POLLERR)) != 0) {
            break;
        }
    }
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
                const Timed call(activity, "P2PTunnelAgent_Attach_Connect", kTunnelConnect);
                tunnel = P2PTunnelAgent_Attach_Connect(
                    sid, chance(random, 0.9) ? kTunnelChannel : uniform(random, -1, 40), nullptr, 0,
                    orNull(random, &verdict));
            }
            if (tunnel >= 0) world.tunnels.put(tunnel, random);
            break;
        }
        case 2: {
            const auto localPort = static_cast<uint16_t>(uniform(random, 20000, 20063));
            int32_t mapping = 0;
            {
                const Timed call(activity, "P2PTunnelAgent_PortMapping", kMapping);
                mapping = P2PTunnelAgent_PortMapping(world.tunnels.pick(random), localPort,
                                                     chance(random, 0.9) ? kEchoPort : 1);
            }
            if (mapping < 0) break;
            world.mappings.put(mapping, random);
            echoThroughTunnel(world, random, localPort);
            const Timed call(activity, "P2PTunnelAgent_StopPortMapping", kQuick);
            P2PTunnelAgent_StopPortMapping(static_cast<uint32_t>(mapping));
            break;
        }
        case 3: {
            const Timed call(activity, "P2PTunnelAgent_StopPortMapping", kQuick);
            P2PTunnelAgent_StopPortMapping(static_cast<uint32_t>(world.mappings.pick(random)));
            break;
        }
        case 4: {
            const Timed call(activity, "P2PTunnel_SetBufSize and the like", kQuick);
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
                    P2PTunnelAgent_Attach_Connect_Stop(sid, kTunnelChannel);
                    break;
            }
            break;
        }
    }
    world.calls.fetch_add(1, std::memory_order_relaxed);
    pause(random, 50);
}

// --- The common services

namespace {

std::string orEmpty(const char* text) {
    return text != nullptr ? text : "";
}

}  // namespace

void callTheServices(World& world, Activity& activity, std::mt19937& random) {
    std::string text(static_cast<size_t>(uniform(random, 0, 200)), ' ');
    const char alphabet[] = "{}[]\":,0123456789.-eE truefalsn\\u\x01\xff";
    for (char& c : text) c = alphabet[uniform(random, 0, sizeof alphabet - 2)];
    if (chance(random, 0.3)) text = R"({"a":[1,2,{"b":"c"}],"d":true,"e":-1.5e3})";
    const Timed call(activity, "the JSON and crypto calls", kQuick);
    QOVAJsonObject* parsed = nullptr;
    if (QOVA_Json_Obj_Create_From_String(orNull(random, text.c_str()), orNull(random, &parsed)) == 0 &&
        parsed != nullptr) {
        QOVAJsonObject* clone = nullptr;
        int32_t equal = 0;
        if (QOVA_Json_Obj_Clone_Obj(parsed, &clone) == 0) {
            QOVA_Json_Obj_Equal(parsed, clone, &equal);
            // A number that is not a number is unequal even to itself, so the texts decide.
            const std::string shown = orEmpty(QOVA_Json_Obj_To_String(parsed));
            if (equal == 0 && shown != orEmpty(QOVA_Json_Obj_To_String(clone))) {
                world.wrong("a JSON value differs from its clone: " + shown);
            }
            // A value that no parent takes stays the caller's.
            QOVAJsonObject* seven = QOVA_Json_Obj_New_Int(7);
            if (QOVA_Json_Obj_Array_Insert(clone, uniform(random, -2, 5), seven) != 0)
                QOVA_Json_Obj_Release(seven);
            QOVA_Json_Obj_Release(clone);
        }
        QOVA_Json_Obj_To_String(parsed);
        const char* key = nullptr;
        QOVA_Json_Obj_Get_Key_Name(parsed, uniform(random, -1, 4), &key);
        QOVA_Json_Obj_Release(parsed);
    }
    char* encoded = nullptr;
    if (QOVA3rdBase64Encode(text.data(), static_cast<uint32_t>(text.size()), &encoded) > 0) {
        char* decoded = nullptr;
        const int32_t size =
            QOVA3rdBase64Decode(encoded, static_cast<uint32_t>(std::strlen(encoded)), &decoded);
        if (size != static_cast<int32_t>(text.size()) ||
            std::memcmp(decoded, text.data(), text.size()) != 0) {
            world.wrong("Base64 does not give back what it encoded");
        }
        qova_platform_free(decoded);
    }
    qova_platform_free(encoded);
    uint8_t digest[32];
    QOVA3rdSHA256(text.data(), static_cast<uint32_t>(text.size()), orNull(random, digest),
                  static_cast<uint32_t>(uniform(random, 0, 32)));
    world.calls.fetch_add(1, std::memory_order_relaxed);
    pause(random, 20);
}

// --- Stops and starts

void restartModules(World& world, Activity& activity, std::mt19937& random) {
    std::this_thread::sleep_for(milliseconds(uniform(random, 500, 3000)));
    if (world.ending) return;
    const Timed call(activity, "a restart", 3 * kModuleEnd);
    switch (uniform(random, 0, 3)) {
        case 0:
            avDeInitialize();
            avInitialize(kSessions);
            break;
        case 1:
            P2PTunnelAgentDeInitialize();
            P2PTunnelAgentInitialize2(kSessions, 0);
            break;
        case 2: {
            // Sessions close under every module.
            for (int i = 0; i < 3; ++i) PELX_Session_Close(world.sessions.pick(random));
            break;
        }
        default:
            stopModules();
            startModules();
            break;
    }
    world.restarts.fetch_add(1, std::memory_order_relaxed);
}

}  // namespace stress
