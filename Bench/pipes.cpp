#include "pipes.h"

#include <arpa/inet.h>
#include <srt/srt.h>

#include "pelx/core.h"
#include "session/send_path.h"
#include "session/session_table.h"
#include "transport/sockets.h"
#include "udp_socket.h"
#include "wire/header.h"

namespace bench {

sockaddr_in otherEnd(const Side& side) {
    return lab::toAddress({side.otherAddress, kPort});
}

int32_t joinSession(const Side& side) {
    constexpr ClientRandomID kId{0x12345678, 0x9ABCDEF0};
    require(PELX_OpenUDP_P2PSocket() == 0, "opening the socket");
    TConnection* connection = incP2PRef();
    const pelx::ScopeExit release([&] { TObject_decRef(connection); });

    const pelx::Lock lock(gSessionLock);
    SESSION_INFO& session = *__Get_Free_Session();
    session.character = side.isDevice ? CHARA_PELX_DEVICE : CHARA_PELX_CLIENT;
    session.sClientRandomID = kId;
    // What a handshake records of the peer. Without it RDT takes the peer for an older core, whose create
    // ends on any word of it, and answers each packet on its own until a heartbeat tells it otherwise.
    session.nRemoteProtocolVersion = pelx::kProtocolVersion;
    _SetSendPath(pelx::kPathLan, session, connection, pelx::addressOf(otherEnd(side)));
    return session.nSIDMapped;
}

namespace {

const sockaddr* generic(const sockaddr_in& address) {
    return reinterpret_cast<const sockaddr*>(&address);
}

class SessionPipe : public Pipe {
public:
    explicit SessionPipe(const Side& side) {
        require(PELX_Initialize2(kPort) == 0, "starting the core");
        sid_ = joinSession(side);
        side.meet();
    }
    ~SessionPipe() override { PELX_DeInitialize(); }

    void send(std::span<const char> datagram) override {
        require(PELX_Session_Write(sid_, datagram.data(), static_cast<int32_t>(datagram.size()), 0) >= 0,
                "a write");
    }

    size_t receive(std::span<char> buffer) override {
        const int32_t size =
            PELX_Session_Read(sid_, buffer.data(), static_cast<int32_t>(buffer.size()), kSilence.count(), 0);
        require(size >= 0 || size == PELX_ER_TIMEOUT, "a read");
        return std::max(size, 0);
    }

private:
    int32_t sid_;
};

class UdpPipe : public Pipe {
public:
    explicit UdpPipe(const Side& side) : to_(otherEnd(side)) {
        constexpr int kBufferBytes = 1024000;  // as the library's sockets have
        setOption(SO_RCVBUF, kBufferBytes);
        setOption(SO_SNDBUF, kBufferBytes);
        setOption(SO_RCVTIMEO, timeval{0, std::chrono::microseconds(kSilence).count()});
        side.meet();
    }

    void send(std::span<const char> datagram) override {
        require(
            sendto(socket_.descriptor(), datagram.data(), datagram.size(), 0, generic(to_), sizeof to_) >= 0,
            "a send");
    }

    size_t receive(std::span<char> buffer) override {
        return std::max<ssize_t>(recv(socket_.descriptor(), buffer.data(), buffer.size(), 0), 0);
    }

private:
    template <class Value>
    void setOption(int option, const Value& value) {
        lab::checked(setsockopt(socket_.descriptor(), SOL_SOCKET, option, &value, sizeof value),
                     "setsockopt");
    }

    lab::UdpSocket socket_{lab::Endpoint{"0.0.0.0", kPort}};
    sockaddr_in to_;
};

class SrtPipe : public Pipe {
public:
    explicit SrtPipe(const Side& side) {
        srt_startup();
        socket_ = srt_create_socket();
        const int timeoutMs = kSilence.count();
        srt_setsockflag(socket_, SRTO_RCVTIMEO, &timeoutMs, sizeof timeoutMs);
        if (side.isDevice) {
            accept(side);
        } else {
            connect(side);
        }
        side.meet();
    }
    ~SrtPipe() override { srt_cleanup(); }

    void send(std::span<const char> datagram) override {
        require(srt_send(socket_, datagram.data(), static_cast<int>(datagram.size())) >= 0, "SRT's send");
    }

    size_t receive(std::span<char> buffer) override {
        return std::max(srt_recv(socket_, buffer.data(), static_cast<int>(buffer.size())), 0);
    }

private:
    void accept(const Side& side) {
        const sockaddr_in local = lab::toAddress({"0.0.0.0", kPort});
        require(srt_bind(socket_, generic(local), sizeof local) == 0 && srt_listen(socket_, 1) == 0,
                "SRT's listen");
        side.meet();
        socket_ = srt_accept(socket_, nullptr, nullptr);
        require(socket_ != SRT_INVALID_SOCK, "SRT's accept");
    }

    void connect(const Side& side) const {
        const sockaddr_in device = otherEnd(side);
        side.meet();
        require(srt_connect(socket_, generic(device), sizeof device) != SRT_ERROR, "SRT's connect");
    }

    SRTSOCKET socket_;
};

}  // namespace

std::unique_ptr<Pipe> openSession(const Side& side) {
    return std::make_unique<SessionPipe>(side);
}

std::unique_ptr<Pipe> openPlainUdp(const Side& side) {
    return std::make_unique<UdpPipe>(side);
}

std::unique_ptr<Pipe> openSrt(const Side& side) {
    return std::make_unique<SrtPipe>(side);
}

}  // namespace bench
