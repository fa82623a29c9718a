// The message reader of a session: reads the tunnel's messages from the stream and acts on them. It
// runs on the role's session thread; the socket buffer it fills is drained by "tnl_sender".
#include <arpa/inet.h>
#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "allocation.h"
#include "module/state.h"
#include "module/tunnel_log.h"
#include "pelx/rdt.h"

namespace pelx::tunnel {
namespace {

constexpr uint32_t kLoopback = INADDR_LOOPBACK;

enum class ReadResult { Done, Stopped, Failed };

/// What one read may take from the stream: several messages at once, so that a run of them costs one read
/// and not a read for the head and more for the body of each.
constexpr size_t kReadAheadBytes = size_t{64} << 10;

/// The stream's bytes that the reader took and has not yet acted on. Only the message reader uses it.
class ReadAhead {
public:
    size_t held() const { return end_ - begin_; }
    const uint8_t* front() const { return bytes_ + begin_; }
    void consume(size_t size) {
        begin_ += size;
        if (begin_ == end_) begin_ = end_ = 0;
    }
    /// Room after what is held, for at least `size` bytes from the front.
    MutableBytes roomFor(size_t size) {
        if (begin_ + size > sizeof(bytes_)) {
            std::memmove(bytes_, bytes_ + begin_, held());
            end_ -= begin_;
            begin_ = 0;
        }
        return mutableBytesAt(bytes_ + end_, sizeof(bytes_) - end_);
    }
    void took(size_t size) { end_ += size; }
    /// Whether a whole message waits, so that acting on it needs no read.
    bool holdsWholeMessage() const {
        if (held() < sizeof(P2PTunnel_Header)) return false;
        const P2PTunnel_Header header = parseHeader(Bytes(front(), sizeof(P2PTunnel_Header)));
        return held() >= sizeof(P2PTunnel_Header) + header.dataLength;
    }

private:
    uint8_t bytes_[kReadAheadBytes + sizeof(P2PTunnel_Header) + kMaxBody];
    size_t begin_ = 0;
    size_t end_ = 0;
};

/// Holds at least `size` bytes from the front, reading what the stream has. Stopped when the session's
/// record was cleared or the core ended the session first: what arrived in part is never acted on.
ReadResult Tunnel_ReadData(int32_t rdtId, st_P2PTunnelHandler& handler, st_P2PTunnelThreadInfo& record,
                           ReadAhead& ahead, size_t size, int32_t& error) {
    for (;;) {
        // Asked before bytes already held are acted on too, as a stop comes between two messages.
        if (record.isUsed != 1 || handler.isRemoteTimeoutClosed == 1 || handler.stream.ended())
            return ReadResult::Stopped;
        if (ahead.held() >= size) return ReadResult::Done;
        const MutableBytes room = ahead.roomFor(size);
        const int32_t got =
            RDT_Read(rdtId, reinterpret_cast<char*>(room.data()), static_cast<int32_t>(room.size()),
                     static_cast<int32_t>(kReadStep.count()));
        if (got == RDT_ER_TIMEOUT) continue;
        if (got < 0) {
            error = got;
            return ReadResult::Failed;
        }
        ahead.took(static_cast<size_t>(got));
    }
}

/// An answer never waits for room: the reader that writes it is what drains the peer's side.
void reply(st_P2PTunnelHandler& handler, int32_t rdtId, uint8_t type, Bytes body) {
    const int32_t written = writeControl(handler, rdtId, type, 0, body);
    if (written < 0) LOG_W("reply %u RDT_ID[%d] %d", type, rdtId, written);
}

/// The port that a SETUP_SERVICE asks for, or 0 when it is refused.
uint16_t decideSetup(Bytes body) {
    const PortVerifyCallback portVerify = gTunnelAuthInfo.portVerify.get();
    const auto portAllowed = [&](uint16_t port) {
        if (portVerify.TunnelPortVerifyCB == nullptr) return true;
        const int32_t verdict = portVerify.TunnelPortVerifyCB(port, portVerify.TunnelPortVerifyCBInfo);
        LOG_I("port verify %u: %d", port, verdict);
        return verdict >= 0;
    };
    if (body.size() >= sizeof(P2PTunnel_Cmd2)) {
        P2PTunnel_Cmd2 request = *parseRecord<P2PTunnel_Cmd2>(body);
        const std::string_view service = serviceName(request.ServiceId);
        if (!service.empty()) {
            const ServiceVerifyCallback verify = gTunnelAuthInfo.serviceVerify.get();
            const uint16_t port =
                verify.TunnelServiceVerifyCB != nullptr
                    ? verify.TunnelServiceVerifyCB(request.ServiceId, verify.TunnelServiceVerifyCBInfo)
                    : 0;
            LOG_I("service verify [%s]: port %u", request.ServiceId, port);
            return port;
        }
        const uint16_t port = ntohs(request.Addr.sin_port);
        return port != 0 && portAllowed(port) ? port : 0;
    }
    const auto address = parseRecord<sockaddr_in>(body);
    if (!address) return 0;
    const uint16_t port = ntohs(address->sin_port);
    return portAllowed(port) ? port : 0;
}

/// Connects to the service: 0, or why not. A service whose queue of connections is full would hold a
/// blocking connect for the system's time-out of minutes, and with it the reader that a stop waits for, so
/// the connect waits a step at a time and gives up once the session ends.
int connectLocal(int fd, uint16_t port, const st_P2PTunnelHandler& handler) {
    sockaddr_in target{};
    target.sin_family = AF_INET;
    target.sin_port = htons(port);
    target.sin_addr.s_addr = htonl(kLoopback);
    const int flags = fcntl(fd, F_GETFL);
    if (flags < 0 || fcntl(fd, F_SETFL, flags | O_NONBLOCK) != 0) return errno;
    if (connect(fd, reinterpret_cast<const sockaddr*>(&target), sizeof(target)) == 0) return 0;
    if (errno != EINPROGRESS) return errno;
    for (;;) {
        if (handler.stream.ended() || handler.isUsed == 0) return ECANCELED;
        pollfd watch{fd, POLLOUT, 0};
        const int ready = poll(&watch, 1, static_cast<int>(kReadStep.count()));
        if (ready < 0 && errno != EINTR) return errno;
        if (ready <= 0) continue;
        int error = 0;
        socklen_t size = sizeof(error);
        if (getsockopt(fd, SOL_SOCKET, SO_ERROR, &error, &size) != 0) return errno;
        return error;
    }
}

/// Opens the channel on the server. It is in use only once its socket is connected.
void setupChannel(st_P2PTunnelHandler& handler, int32_t rdtId, uint8_t channel, Bytes body) {
    st_P2PTunnelInfo& info = handler.info[channel];
    const uint16_t port = decideSetup(body);
    if (port == 0) {
        // A refusal changes nothing, not even a connection that has the number already.
        SendTunnelDataClose(handler, rdtId, channel, TUNNEL_DATA_CLOSE_PORT_REJECT);
        return;
    }
    if (info.isUsed == kChannelInUse) {
        LOG_I("CH[%u] set up again: its older connection ends", channel);
        ReleaseTunnelInfo(&info);
    }
    const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    const int failure = fd < 0 ? errno : connectLocal(fd, port, handler);
    if (failure != 0) {
        LOG_E(
            "Error!! CH=%d, socket[%d] connect to 127.0.0.1 error %d, please make sure loopback interface "
            "is opened!!!",
            channel, fd, failure);
        if (fd >= 0) pelx_socket_closeT(fd);
        SendTunnelDataClose(handler, rdtId, channel, TUNNEL_DATA_CLOSE_SOCKET_ERR);
        return;
    }
    PELX_Set_TCP_Socket_Option(fd, 1, true);
    const auto open = [&] {
        const Lock lock(channelLock());
        ResetTunnelInfo(&info);
        info.Ch = channel;
        {
            const Lock bufferLock(*info.lockBuffer);
            SocketBuffer_Deinitialize(&info.buffer);
            if (SocketBuffer_Initialize(&info.buffer, SOCKET_BUFFER_MINIMUM_CAPACITY) == 0) return false;
        }
        info.localSocketFd = fd;
        info.isUsed = kChannelInUse;
        handler.LastTransmissionTime = nowSeconds();
        return true;
    };
    if (!open()) {
        // Told once gLOCK is left, as a full stream makes the write wait.
        pelx_socket_closeT(fd);
        SendTunnelDataClose(handler, rdtId, channel, TUNNEL_DATA_CLOSE_SOCKET_ERR);
        return;
    }
    LOG_I("CH[%u] socket[%d] connected to 127.0.0.1:%u", channel, fd, port);
    wakeSocketReader(handler);
}

/// What the peer may send past the pause threshold, over all channels of the session together: what its
/// stream held when our PAUSE reached it, what it sent while our PAUSE travelled behind our own data, and the
/// one read that each paused channel is let to make. Beyond it the peer is not pausing.
constexpr uint64_t kPastPauseMargin = uint64_t{16} << 20;

uint64_t pastThreshold(uint64_t held, uint64_t threshold) {
    return held > threshold ? held - threshold : 0;
}

/// Whether the session's channels hold more past their threshold than the margin once `more` bytes come on
/// `info`. The others are only asked when this one passes its threshold, which a pausing peer seldom makes.
bool pastMargin(st_P2PTunnelHandler& handler, const st_P2PTunnelInfo& info, size_t held, size_t more) {
    const uint64_t threshold = handler.thresholds.load().nPauseThreshold;
    uint64_t past = pastThreshold(uint64_t{held} + more, threshold);
    if (past == 0) return false;
    for (st_P2PTunnelInfo& other : handler.info) {
        if (&other == &info || other.isUsed != kChannelInUse) continue;
        const Lock lock(*other.lockBuffer);
        past += pastThreshold(SocketBuffer_Size(&other.buffer), threshold);
    }
    return past > kPastPauseMargin;
}

/// True when the bytes were stored for the sender.
bool deliverData(st_P2PTunnelHandler& handler, int32_t rdtId, uint8_t channel, Bytes body) {
    st_P2PTunnelInfo& info = handler.info[channel];
    if (info.isUsed != kChannelInUse || info.localSocketFd < 0 || info.isLanDirect != 0) {
        LOG_D("DATA on CH[%u] in state %u dropped", channel, info.isUsed.load());
        return false;
    }
    if (info.isSendEnd == 1) {
        LOG_D("DATA on CH[%u] after its end dropped", channel);
        return false;
    }
    size_t held = 0;
    {
        const Lock lock(*info.lockBuffer);
        held = SocketBuffer_Size(&info.buffer);
    }
    // Only this thread adds to the buffer, so what it held has not grown since it was measured.
    const bool pastBound = pastMargin(handler, info, held, body.size());
    int32_t stored = 1;
    if (!pastBound) {
        const Lock lock(*info.lockBuffer);
        stored = SocketBuffer_Push(&info.buffer, reinterpret_cast<const char*>(body.data()), body.size());
    }
    if (stored < 0) {
        LOG_D("DATA on CH[%u] after its release dropped", channel);
        return false;
    }
    if (stored != 0) {
        // Going on would leave a hole in the stream.
        if (pastBound)
            LOG_E("CH[%u] holds %zu bytes and its peer does not pause: the channel ends", channel, held);
        else
            LOG_E("CH[%u] cannot store %zu bytes", channel, body.size());
        ReleaseTunnelInfo(&info);
        SendTunnelDataClose(handler, rdtId, channel, TUNNEL_DATA_CLOSE_SOCKET_ERR);
        return false;
    }
    {
        const Lock lock(pauseLock());
        FlowNotices notices;
        {
            const Lock channelGuard(channelLock());
            if (info.isUsed == kChannelInUse) {
                notices.channel = channel;
                pauseOrResume(handler.thresholds.load(), info, backlogOf(info, rdtId).total, notices);
            }
        }
        notices.write(handler, rdtId);
    }
    return true;
}

/// The peer's side is gone: what it sent still drains into the local socket, then the channel goes.
void closeChannel(st_P2PTunnelHandler& handler, st_P2PTunnelInfo& info, Bytes body) {
    if (!body.empty()) LOG_I("DATA_CLOSE CH[%u] result[%u]", info.Ch, body[0]);
    size_t held = 0;
    {
        const Lock lock(*info.lockBuffer);
        held = SocketBuffer_Size(&info.buffer);
    }
    if (held == 0 || info.isSendEnd == 1 || info.isLanDirect != 0) {
        ReleaseTunnelInfo(&info);
        return;
    }
    info.isRecvEnd = 1;
    info.tunnelDataEndReceived = 1;
    wakeSocketReader(handler);
    Tunnel_NotifySenderThread();
}

void answerPortVerify(st_P2PTunnelHandler& handler, int32_t rdtId, Bytes body) {
    auto request = parseRecord<st_PortVerify>(body);
    if (!request) return;
    const PortVerifyCallback verify = gTunnelAuthInfo.portVerify.get();
    const int32_t verdict =
        verify.TunnelPortVerifyCB != nullptr
            ? verify.TunnelPortVerifyCB(request->targetPort, verify.TunnelPortVerifyCBInfo)
            : 0;
    request->isVaild = verdict >= 0 ? 1 : 0;
    request->padding = 0;
    reply(handler, rdtId, TUNNEL_CMD_PORT_VERIFY_RESP, bytesOf(*request));
}

void answerServiceVerify(st_P2PTunnelHandler& handler, int32_t rdtId, Bytes body) {
    auto request = parseRecord<st_ServiceVerify>(body);
    if (!request) return;
    const std::string_view service = serviceName(request->ServiceId);
    const ServiceVerifyCallback verify = gTunnelAuthInfo.serviceVerify.get();
    const uint16_t port =
        !service.empty() && verify.TunnelServiceVerifyCB != nullptr
            ? verify.TunnelServiceVerifyCB(request->ServiceId, verify.TunnelServiceVerifyCBInfo)
            : 0;
    if (port == 0) LOG_W("service [%s] refused", request->ServiceId);
    request->isVaild = port != 0 ? 1 : 0;
    reply(handler, rdtId, TUNNEL_CMD_SERVICE_VERIFY_RESP, bytesOf(*request));
}

void takePortAnswer(st_P2PTunnelHandler& handler, Bytes body) {
    const auto answer = parseRecord<st_PortVerify>(body);
    const Lock lock(channelLock());
    if (!answer || answer->randomId == 0 || answer->randomId != handler.serverPortVerifyResp.randomId) return;
    handler.serverPortVerifyResp.isVaild = answer->isVaild;
    handler.serverPortVerifyResp.targetPort = answer->targetPort;
    handler.serverPortVerifyResp.padding = 1;  // answered
    verifyAnswered().notify();
}

void takeServiceAnswer(st_P2PTunnelHandler& handler, Bytes body) {
    auto answer = parseRecord<st_ServiceVerify>(body);
    const Lock lock(channelLock());
    if (!answer || answer->randomId == 0 || answer->randomId != handler.serverServiceVerifyResp.randomId) {
        return;
    }
    copyText(handler.serverServiceVerifyResp.ServiceId, serviceName(answer->ServiceId));
    handler.serverServiceVerifyResp.isVaild = answer->isVaild;
    verifyAnswered().notify();
}

/// The peer's PAUSE, RESUME or WAKE, on a channel in use. Under gLOCK, as the socket reader raises the same
/// value under it with each read: a RESUME that came between its look and its change would be lost, and
/// the channel would stay paused for good, since the peer, no longer pausing it, sends no second one.
void allowReading(st_P2PTunnelHandler& handler, st_P2PTunnelInfo& info, uint8_t type) {
    {
        const Lock lock(channelLock());
        if (info.isUsed != kChannelInUse) return;
        if (type == TUNNEL_CMD_PAUSE) {
            if (info.bPauseLocal > 1) LOG_D("CH[%u] paused again", info.Ch);
            info.bPauseLocal = static_cast<uint8_t>(std::min(info.bPauseLocal + 2, int{kPauseCountTop}));
            return;
        }
        info.bPauseLocal = type == TUNNEL_CMD_RESUME ? 0 : 2;
    }
    wakeSocketReader(handler);
}

/// Whether this role acts on the type: a device never opens connections on the agent's machine.
bool actsOn(uint8_t type) {
    switch (type) {
        case TUNNEL_CMD_SETUP_SERVICE:
        case TUNNEL_CMD_PORT_VERIFY_REQS:
        case TUNNEL_CMD_SERVICE_VERIFY_REQS:
            return gIsServerRole;
        case TUNNEL_CMD_PORT_VERIFY_RESP:
        case TUNNEL_CMD_SERVICE_VERIFY_RESP:
            return !gIsServerRole;
        default:
            return true;
    }
}

/// `delivered` is set when DATA waits for the sender.
void dispatch(st_P2PTunnelHandler& handler, int32_t rdtId, const P2PTunnel_Header& header, Bytes body,
              bool& delivered) {
    st_P2PTunnelInfo& info = handler.info[header.Ch];
    if (!actsOn(header.dataType)) {
        LOG_W("message %u CH[%u] ignored in this role", header.dataType, header.Ch);
        return;
    }
    const bool inUse = info.isUsed == kChannelInUse;
    switch (header.dataType) {
        case TUNNEL_CMD_SETUP_SERVICE:
            setupChannel(handler, rdtId, header.Ch, body);
            return;
        case TUNNEL_DATA:
            if (deliverData(handler, rdtId, header.Ch, body)) delivered = true;
            return;
        case TUNNEL_DATA_END:
            if (inUse) {
                info.tunnelDataEndReceived = 1;
                Tunnel_NotifySenderThread();
            }
            return;
        case TUNNEL_DATA_CLOSE:
            if (inUse) closeChannel(handler, info, body);
            return;
        case TUNNEL_CMD_PAUSE:
        case TUNNEL_CMD_RESUME:
        case TUNNEL_CMD_WAKE:
            allowReading(handler, info, header.dataType);
            return;
        case TUNNEL_CMD_PORT_VERIFY_REQS:
            answerPortVerify(handler, rdtId, body);
            return;
        case TUNNEL_CMD_PORT_VERIFY_RESP:
            takePortAnswer(handler, body);
            return;
        case TUNNEL_CMD_SERVICE_VERIFY_REQS:
            answerServiceVerify(handler, rdtId, body);
            return;
        case TUNNEL_CMD_SERVICE_VERIFY_RESP:
            takeServiceAnswer(handler, body);
            return;
        default:
            LOG_D("message %u CH[%u] skipped", header.dataType, header.Ch);
            return;
    }
}

}  // namespace

int32_t Tunnel_HandleData(int32_t sid, st_P2PTunnelThreadInfo* record) {
    st_P2PTunnelHandler& handler = gP2PTunnelHandler[sid];
    // Large: not on the thread's small stack.
    Owned<ReadAhead> ahead = makeOwned<ReadAhead>();
    if (ahead == nullptr) {
        LOG_E("SID[%d] no memory for the reader", sid);
        return TUNNEL_ER_MEM_INSUFF;
    }
    bool delivered = false;
    while (handler.isUsed != 0) {
        // Counted in from the read of a message to the end of what it calls for; the reads look for the
        // stream's end every step, so that whoever ends it waits at most one.
        const StreamUse use(handler.stream);
        if (!use) break;
        const int32_t rdtId = use.id();
        // The sender hears of new bytes once for all that one read brought, before the next read may wait.
        if (delivered && !ahead->holdsWholeMessage()) {
            Tunnel_NotifySenderThread();
            delivered = false;
        }
        int32_t error = -1;
        ReadResult read = Tunnel_ReadData(rdtId, handler, *record, *ahead, sizeof(P2PTunnel_Header), error);
        if (read == ReadResult::Failed) return -1;
        if (read == ReadResult::Stopped) break;
        const P2PTunnel_Header header = parseHeader(Bytes(ahead->front(), sizeof(P2PTunnel_Header)));
        if (header.dataLength > kMaxBody) {
            LOG_E("SID[%d] message of %u bytes ends the session", sid, header.dataLength);
            return -1;
        }
        const size_t size = sizeof(P2PTunnel_Header) + header.dataLength;
        read = Tunnel_ReadData(rdtId, handler, *record, *ahead, size, error);
        if (read == ReadResult::Failed) return error;
        if (read == ReadResult::Stopped) break;
        dispatch(handler, rdtId, header, Bytes(ahead->front() + sizeof(P2PTunnel_Header), header.dataLength),
                 delivered);
        ahead->consume(size);
    }
    if (delivered) Tunnel_NotifySenderThread();
    return handler.isRemoteTimeoutClosed == 1 ? -1 : 0;
}

}  // namespace pelx::tunnel
