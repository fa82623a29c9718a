#include "streams.h"

#include <arpa/inet.h>
#include <enet/enet.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <srt/srt.h>
#include <syslog.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstring>

#include "pelx/core.h"
#include "pelx/rdt.h"
#include "pipes.h"
#include "scope.h"
#include "udp_socket.h"

namespace bench {
namespace {

constexpr int32_t kCreateMs = 20000;
/// A send that cannot go on looks at its stop flag this often.
constexpr auto kStopCheck = 200ms;
/// How long a side that waits for the other serves ENet's host between looks at the meeting.
constexpr uint32_t kServiceWhileWaitingMs = 10;

const sockaddr* generic(const sockaddr_in& address) {
    return reinterpret_cast<const sockaddr*>(&address);
}

int millisOf(std::chrono::milliseconds wait) {
    return static_cast<int>(wait.count());
}

/// One session with one stream on each of channels 1 to `count`. The core and RDT run while it lives.
class RdtSession {
public:
    RdtSession(const Side& side, int count) {
        require(PELX_Initialize2(kPort) == 0, "starting the core");
        const int32_t sid = joinSession(side);
        require(RDT_Initialize() > 0, "starting RDT");
        side.meet();
        for (int channel = 1; channel <= count; ++channel) {
            const int32_t id = RDT_Create(sid, kCreateMs, static_cast<uint8_t>(channel));
            require(id >= 0, "creating a stream");
            ids.push_back(id);
        }
    }
    RdtSession(const RdtSession&) = delete;
    RdtSession& operator=(const RdtSession&) = delete;
    ~RdtSession() {
        RDT_DeInitialize();
        PELX_DeInitialize();
    }

    std::vector<int32_t> ids;
};

class RdtStream : public ByteStream {
public:
    RdtStream(std::shared_ptr<RdtSession> session, int32_t id) : session_(std::move(session)), id_(id) {}

    bool send(std::span<const char> bytes) override {
        return RDT_Write(id_, bytes.data(), static_cast<int32_t>(bytes.size())) ==
               static_cast<int32_t>(bytes.size());
    }

    size_t receive(std::span<char> buffer, std::chrono::milliseconds wait) override {
        const int32_t size =
            RDT_Read(id_, buffer.data(), static_cast<int32_t>(buffer.size()), millisOf(wait));
        return static_cast<size_t>(std::max(size, 0));
    }

    void flush() override { RDT_Flush(id_); }

    void stop() override { RDT_Abort(id_); }

private:
    std::shared_ptr<RdtSession> session_;
    int32_t id_;
};

Streams rdtStreams(const Side& side, int count) {
    const auto session = std::make_shared<RdtSession>(side, count);
    Streams streams;
    for (const int32_t id : session->ids) streams.push_back(std::make_unique<RdtStream>(session, id));
    return streams;
}

/// A descriptor's stream: TCP, or UDP datagrams of a fixed size.
class SocketStream : public ByteStream {
public:
    SocketStream(pelx::Descriptor socket, size_t datagram) : socket_(std::move(socket)), datagram_(datagram) {
        const timeval check{0, std::chrono::microseconds(kStopCheck).count()};
        setsockopt(socket_.get(), SOL_SOCKET, SO_SNDTIMEO, &check, sizeof check);
    }

    bool send(std::span<const char> bytes) override {
        while (!bytes.empty() && !stopped_) {
            const size_t piece = datagram_ > 0 ? std::min(datagram_, bytes.size()) : bytes.size();
            const ssize_t sent = ::send(socket_.get(), bytes.data(), piece, MSG_NOSIGNAL);
            if (sent > 0) {
                bytes = bytes.subspan(static_cast<size_t>(sent));
            } else if (sent < 0 && errno != EAGAIN && errno != EINTR && errno != ENOBUFS &&
                       errno != ECONNREFUSED) {
                return false;
            }
        }
        return !stopped_;
    }

    size_t receive(std::span<char> buffer, std::chrono::milliseconds wait) override {
        pollfd ready{socket_.get(), POLLIN, 0};
        if (poll(&ready, 1, millisOf(wait)) <= 0) return 0;
        return static_cast<size_t>(
            std::max<ssize_t>(recv(socket_.get(), buffer.data(), buffer.size(), 0), 0));
    }

    void stop() override { stopped_ = true; }

private:
    pelx::Descriptor socket_;
    size_t datagram_;
    std::atomic<bool> stopped_{false};
};

pelx::Descriptor tcpSocket(const char* congestion) {
    pelx::Descriptor socket(::socket(AF_INET, SOCK_STREAM, 0));
    require(static_cast<bool>(socket), "making a TCP socket");
    const int on = 1;
    setsockopt(socket.get(), SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
    setsockopt(socket.get(), IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
    require(setsockopt(socket.get(), IPPROTO_TCP, TCP_CONGESTION, congestion, std::strlen(congestion)) == 0,
            "choosing the congestion control");
    return socket;
}

Streams tcpStreams(const Side& side, const char* congestion) {
    pelx::Descriptor socket = tcpSocket(congestion);
    if (side.isDevice) {
        const sockaddr_in local = lab::toAddress({"0.0.0.0", kPort});
        require(bind(socket.get(), generic(local), sizeof local) == 0 && listen(socket.get(), 1) == 0,
                "listening on TCP");
        side.meet();
        socket = pelx::Descriptor(accept(socket.get(), nullptr, nullptr));
        require(static_cast<bool>(socket), "accepting on TCP");
    } else {
        const sockaddr_in device = otherEnd(side);
        side.meet();
        require(connect(socket.get(), generic(device), sizeof device) == 0, "connecting over TCP");
    }
    side.meet();
    Streams streams;
    streams.push_back(std::make_unique<SocketStream>(std::move(socket), 0));
    return streams;
}

class SrtStream : public ByteStream {
public:
    explicit SrtStream(const Side& side) {
        srt_startup();
        srt_setloglevel(LOG_CRIT);  // a read that finds nothing is no error here
        socket_ = srt_create_socket();
        const int fileMode = SRTT_FILE;
        srt_setsockflag(socket_, SRTO_TRANSTYPE, &fileMode, sizeof fileMode);
        // A blocking send, as users have it; its time-out only lets a send look at the stop flag.
        const int checkMs = millisOf(kStopCheck);
        srt_setsockflag(socket_, SRTO_SNDTIMEO, &checkMs, sizeof checkMs);
        // File mode's close waits for what is still unsent, for minutes once the receiver stops reading. What
        // is left after the measurement is not measured, so the close is at once, and the side's end with it.
        const linger closeAtOnce{0, 0};
        srt_setsockflag(socket_, SRTO_LINGER, &closeAtOnce, sizeof closeAtOnce);
        if (side.isDevice) {
            const sockaddr_in local = lab::toAddress({"0.0.0.0", kPort});
            require(srt_bind(socket_, generic(local), sizeof local) == 0 && srt_listen(socket_, 1) == 0,
                    "SRT's listen");
            side.meet();
            const SRTSOCKET listener = socket_;
            socket_ = srt_accept(listener, nullptr, nullptr);
            require(socket_ != SRT_INVALID_SOCK, "SRT's accept");
            // Accepted is not yet connected: when its answer to the caller is lost, the listener answers the
            // caller's repeated handshake, so it stays until the caller is connected too.
            side.meet();
            srt_close(listener);
        } else {
            const sockaddr_in device = otherEnd(side);
            side.meet();
            require(srt_connect(socket_, generic(device), sizeof device) != SRT_ERROR, "SRT's connect");
            side.meet();
        }
    }
    ~SrtStream() override {
        srt_close(socket_);
        srt_cleanup();
    }

    bool send(std::span<const char> bytes) override {
        while (!bytes.empty() && !stopped_) {
            const int sent = srt_send(socket_, bytes.data(), static_cast<int>(bytes.size()));
            if (sent > 0) {
                bytes = bytes.subspan(static_cast<size_t>(sent));
            } else if (!isNoRoomYet(srt_getlasterror(nullptr))) {
                return false;
            }
        }
        return !stopped_;
    }

    size_t receive(std::span<char> buffer, std::chrono::milliseconds wait) override {
        const int waitMs = millisOf(wait);
        srt_setsockflag(socket_, SRTO_RCVTIMEO, &waitMs, sizeof waitMs);
        return static_cast<size_t>(
            std::max(srt_recv(socket_, buffer.data(), static_cast<int>(buffer.size())), 0));
    }

    void stop() override { stopped_ = true; }

private:
    /// The send buffer stayed full for the whole time-out: the link is slow, the connection still good.
    static bool isNoRoomYet(int error) { return error == SRT_ETIMEOUT || error == SRT_EASYNCSND; }

    SRTSOCKET socket_;
    std::atomic<bool> stopped_{false};
};

/// ENet is used by one thread at a time: the one that sends, or the one that receives.
class EnetStream : public ByteStream {
public:
    static constexpr size_t kPacketBytes = 1200;
    /// Packets queued beyond those in flight, so that a sender never runs ahead of the link by much.
    static constexpr size_t kQueuedPackets = 256;

    explicit EnetStream(const Side& side) {
        require(enet_initialize() == 0, "starting ENet");
        if (side.isDevice) {
            ENetAddress local{ENET_HOST_ANY, kPort};
            host_ = enet_host_create(&local, 1, 1, 0, 0);
            require(host_ != nullptr, "ENet's listen");
            side.meet();
            peer_ = waitFor(ENET_EVENT_TYPE_CONNECT);
            require(peer_ != nullptr, "ENet's accept");
        } else {
            host_ = enet_host_create(nullptr, 1, 1, 0, 0);
            require(host_ != nullptr, "ENet's host");
            ENetAddress device{};
            enet_address_set_host(&device, side.otherAddress.c_str());
            device.port = kPort;
            side.meet();
            peer_ = enet_host_connect(host_, &device, 1, 0);
            require(peer_ != nullptr && waitFor(ENET_EVENT_TYPE_CONNECT) != nullptr, "ENet's connect");
        }
        // The server counts the connection only once it has the client's acknowledgement. When that is lost
        // it asks again, and a side answers only while it serves its host: so both serve until they meet.
        side.meet([this] { service(kServiceWhileWaitingMs); });
    }
    ~EnetStream() override {
        if (pending_ != nullptr) enet_packet_destroy(pending_);
        enet_host_destroy(host_);
        enet_deinitialize();
    }

    bool send(std::span<const char> bytes) override {
        while (!bytes.empty() && !stopped_) {
            const size_t piece = std::min(kPacketBytes, bytes.size());
            enet_peer_send(peer_, 0, enet_packet_create(bytes.data(), piece, ENET_PACKET_FLAG_RELIABLE));
            bytes = bytes.subspan(piece);
            while (enet_list_size(&peer_->outgoingCommands) > kQueuedPackets && !stopped_) service(1);
        }
        service(0);
        return !stopped_;
    }

    size_t receive(std::span<char> buffer, std::chrono::milliseconds wait) override {
        const auto end = Clock::now() + wait;
        while (pending_ == nullptr && Clock::now() < end) service(1);
        if (pending_ == nullptr) return 0;
        const size_t size = std::min(buffer.size(), pending_->dataLength - pendingAt_);
        std::memcpy(buffer.data(), pending_->data + pendingAt_, size);
        pendingAt_ += size;
        if (pendingAt_ == pending_->dataLength) {
            enet_packet_destroy(pending_);
            pending_ = nullptr;
        }
        return size;
    }

    void stop() override { stopped_ = true; }

private:
    /// One round of ENet's work; a packet that arrives waits in pending_.
    void service(uint32_t waitMs) {
        ENetEvent event;
        while (pending_ == nullptr && enet_host_service(host_, &event, waitMs) > 0) {
            if (event.type == ENET_EVENT_TYPE_RECEIVE) {
                pending_ = event.packet;
                pendingAt_ = 0;
            }
            waitMs = 0;
        }
    }

    ENetPeer* waitFor(ENetEventType type) {
        const auto end = Clock::now() + 10s;
        ENetEvent event;
        while (Clock::now() < end) {
            if (enet_host_service(host_, &event, 100) > 0 && event.type == type) return event.peer;
        }
        return nullptr;
    }

    ENetHost* host_ = nullptr;
    ENetPeer* peer_ = nullptr;
    ENetPacket* pending_ = nullptr;
    size_t pendingAt_ = 0;
    std::atomic<bool> stopped_{false};
};

}  // namespace

Streams openRdt(const Side& side) {
    return rdtStreams(side, 1);
}

Streams openEightRdt(const Side& side) {
    return rdtStreams(side, 8);
}

Streams openTcpCubic(const Side& side) {
    return tcpStreams(side, "cubic");
}

Streams openTcpBbr(const Side& side) {
    return tcpStreams(side, "bbr");
}

Streams openSrtFile(const Side& side) {
    Streams streams;
    streams.push_back(std::make_unique<SrtStream>(side));
    return streams;
}

Streams openEnet(const Side& side) {
    Streams streams;
    streams.push_back(std::make_unique<EnetStream>(side));
    return streams;
}

std::unique_ptr<ByteStream> tcpStream(pelx::Descriptor socket) {
    return std::make_unique<SocketStream>(std::move(socket), 0);
}

Streams openUdpDatagrams(const Side& side) {
    constexpr size_t kDatagramBytes = 1400;
    constexpr int kBufferBytes = 1024000;  // as the library's sockets have
    pelx::Descriptor socket(::socket(AF_INET, SOCK_DGRAM, 0));
    require(static_cast<bool>(socket), "making a UDP socket");
    setsockopt(socket.get(), SOL_SOCKET, SO_RCVBUF, &kBufferBytes, sizeof kBufferBytes);
    setsockopt(socket.get(), SOL_SOCKET, SO_SNDBUF, &kBufferBytes, sizeof kBufferBytes);
    const sockaddr_in local = lab::toAddress({"0.0.0.0", kPort});
    const sockaddr_in other = otherEnd(side);
    require(bind(socket.get(), generic(local), sizeof local) == 0 &&
                connect(socket.get(), generic(other), sizeof other) == 0,
            "opening UDP");
    side.meet();
    Streams streams;
    streams.push_back(std::make_unique<SocketStream>(std::move(socket), kDatagramBytes));
    return streams;
}

}  // namespace bench
