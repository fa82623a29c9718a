/*
 * Runs one client trip from start to stop and boils it down to a single outcome. The trip brings
 * up the core, a session, AV and the tunnel agent in that order, then runs three checks over the
 * one session: video frames, a stream echo and a tunnel echo. The first step that does not
 * complete decides the outcome. Each thing that was started leaves a scope guard behind, so an
 * early return undoes just what had succeeded, latest first.
 */
#include "road.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <functional>
#include <string_view>
#include <thread>
#include <vector>

#include "../plan.h"
#include "node.h"
#include "pelx/av.h"
#include "pelx/rdt.h"
#include "pelx/tunnel_agent.h"
#include "scope.h"

namespace road {
namespace {

using namespace std::chrono_literals;
using stress::streamByte;

constexpr uint32_t kConnectSec = 10;
constexpr uint32_t kAvStartSec = 5;
constexpr uint32_t kFrames = 10;
constexpr auto kPatience = 5s;
constexpr int32_t kCreateMs = 5000;
constexpr size_t kStreamBytes = 20000;

Outcome watchVideo(int32_t sid) {
    AVClientStartInConfig in{};
    in.cb = sizeof in;
    in.pelx_session_id = static_cast<uint32_t>(sid);
    in.pelx_channel_id = stress::kAvChannel;
    in.timeout_sec = kAvStartSec;
    in.account_or_identity = stress::kAccount;
    in.password_or_token = stress::kPassword;
    in.resend = 1;
    in.security_mode = AV_SECURITY_AUTO;
    AVClientStartOutConfig out{};
    out.cb = sizeof out;
    const int32_t av = avClientStartEx(&in, &out);
    if (av < 0) return kRefused;
    const pelx::ScopeExit stop([av] { avClientStop(av); });

    std::vector<char> frame(64 * 1024);
    uint32_t taken = 0;
    const auto end = std::chrono::steady_clock::now() + kPatience;
    while (taken < kFrames) {
        // One deadline covers all ten frames, not each of them: nine frames within 5 s and then
        // silence still end as refused.
        if (std::chrono::steady_clock::now() > end) return kRefused;
        stress::FrameInfo info{};
        int32_t actual = 0, expected = 0, infoSize = 0;
        uint32_t number = 0;
        const int32_t size =
            avRecvFrameData2(av, frame.data(), static_cast<int32_t>(frame.size()), &actual, &expected,
                             reinterpret_cast<char*>(&info), sizeof info, &infoSize, &number);
        if (size == AV_ER_DATA_NOREADY) {
            std::this_thread::sleep_for(1ms);  // frames come without an event to wait on
            continue;
        }
        if (size < 0) return kRefused;
        // The expected bytes are rebuilt from the number that came with the frame, so a gap in the
        // numbers is no fault; only contents that do not fit their number are.
        const std::vector<char> sent = stress::frameBytes(info.number);
        // The sizes are compared first, so that memcmp runs only when both buffers hold that many
        // bytes.
        if (infoSize != sizeof info || static_cast<size_t>(size) != sent.size() ||
            std::memcmp(frame.data(), sent.data(), sent.size()) != 0) {
            return kWrongBytes;
        }
        ++taken;
    }
    return kComplete;
}

Outcome echoThroughStream(int32_t sid) {
    const int32_t id = RDT_Create(sid, kCreateMs, stress::kRdtChannel);
    if (id < 0) return kRefused;
    const pelx::ScopeExit destroy([id] { RDT_Destroy(id); });
    std::vector<char> sent(kStreamBytes), echo(kStreamBytes);
    for (size_t i = 0; i < sent.size(); ++i) sent[i] = streamByte(1, i);
    // A write that takes fewer bytes than it was given counts as refused too, since the loop below
    // waits for the whole echo.
    if (RDT_Write(id, sent.data(), static_cast<int32_t>(sent.size())) != static_cast<int32_t>(sent.size())) {
        return kRefused;
    }
    for (size_t got = 0; got < echo.size();) {
        // A read may bring only a part, so each asks for what is left: after 8000 of the 20000
        // bytes it asks for 12000. The timeout starts anew with each read.
        const int32_t size =
            RDT_Read(id, echo.data() + got, static_cast<int32_t>(echo.size() - got), kCreateMs);
        if (size <= 0) return kRefused;
        got += static_cast<size_t>(size);
    }
    // The comparison waits for the last byte, so a stream that breaks off halfway is refused even
    // if the part that came was wrong.
    return echo == sent ? kComplete : kWrongBytes;
}

/// The echo service through the mapping: what comes back must be what went, however much of it comes.
Outcome echoThroughTunnel(uint16_t localPort) {
    // If no socket can be had, fd is -1; connect then fails on it and the road ends as refused.
    const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    const pelx::ScopeExit closing([fd] { close(fd); });
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(localPort);
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) return kRefused;
    std::vector<char> sent(kStreamBytes), echo(kStreamBytes);
    for (size_t i = 0; i < sent.size(); ++i) sent[i] = streamByte(2, i);
    // MSG_NOSIGNAL turns a connection closed by the other end into an error here; without it
    // SIGPIPE would kill the process, and the road would look like a crash.
    if (send(fd, sent.data(), sent.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(sent.size()))
        return kRefused;
    for (size_t got = 0; got < echo.size();) {
        pollfd readable{fd, POLLIN, 0};
        if (poll(&readable, 1, std::chrono::milliseconds(kPatience).count()) <= 0) return kRefused;
        const ssize_t size = recv(fd, echo.data() + got, echo.size() - got, 0);
        // An end of the connection before the whole echo is back, which recv answers with 0, is a
        // refusal, not wrong bytes.
        if (size <= 0) return kRefused;
        // Each piece is checked as it arrives, so wrong bytes are reported even if the connection
        // would break before the rest came.
        if (std::memcmp(echo.data() + got, sent.data() + got, static_cast<size_t>(size)) != 0)
            return kWrongBytes;
        got += static_cast<size_t>(size);
    }
    return kComplete;
}

// Attaches to the session that the caller connected, then maps the local port to the echo service.
// The guards run in reverse, so the mapping stops before its tunnel session is disconnected, and
// the socket in echoThroughTunnel is closed before both.
Outcome tunnel(int32_t sid, uint16_t localPort) {
    int32_t verdict = 0;
    const int32_t session = P2PTunnelAgent_Attach_Connect(sid, stress::kTunnelChannel, nullptr, 0, &verdict);
    if (session < 0) return kRefused;
    const pelx::ScopeExit disconnect([session] { P2PTunnelAgent_Disconnect(session); });
    const int32_t mapping = P2PTunnelAgent_PortMapping(session, localPort, stress::kEchoPort);
    if (mapping < 0) return kRefused;
    const pelx::ScopeExit unmap(
        [mapping] { P2PTunnelAgent_StopPortMapping(static_cast<uint32_t>(mapping)); });
    return echoThroughTunnel(localPort);
}

}  // namespace

Outcome travel(uint16_t localPort) {
    if (PELX_Initialize2(0) < 0) return kRefused;
    const pelx::ScopeExit stopCore([] { PELX_DeInitialize(); });
    const int32_t sid = PELX_Get_SessionID();
    if (sid < 0) return kRefused;
    PELXConnectInput input{.cb = sizeof input, .timeout = kConnectSec};
    // copy adds no terminator; the initializer above has already zeroed the members it does not
    // name, so whatever the key leaves free in the field is zero.
    std::string_view(lab::kKey).copy(input.auth_key, sizeof input.auth_key);
    if (PELX_Connect_ByUIDEx(lab::kUid, sid, &input) < 0) return kRefused;
    const pelx::ScopeExit close([sid] { PELX_Session_Close(sid); });
    if (avInitialize(4) < 0) return kRefused;
    const pelx::ScopeExit stopAv([] { avDeInitialize(); });
    if (P2PTunnelSetConnectionOption(TUNNEL_CONNECT_MANUAL) < 0 || P2PTunnelAgentInitialize2(4, 0) < 0) {
        return kRefused;
    }
    const pelx::ScopeExit stopTunnel([] { P2PTunnelAgentDeInitialize(); });
    for (const auto& step : {std::function<Outcome()>([sid] { return watchVideo(sid); }),
                             std::function<Outcome()>([sid] { return echoThroughStream(sid); }),
                             std::function<Outcome()>([sid, localPort] { return tunnel(sid, localPort); })}) {
        // Later steps are skipped after a failure, and the return runs the guards above: tunnel
        // agent, AV, session, core.
        if (const Outcome outcome = step(); outcome != kComplete) return outcome;
    }
    return kComplete;
}

}  // namespace road
