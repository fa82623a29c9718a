// The tunnel's agent in an application: an attach to a session whose stream the peer greets, the server's
// login answer, and then the server's messages, on channels that the agent's own mapping opens for local
// connections. Each message of the input is bytes of the stream (behind RDT and the scrambler), a datagram
// of the stream's peer, the mapping of a port (whose verification the peer answers), a local connection
// with what it sends, or a pause; every input ends with the peer's FIN and the agent's disconnect.
#include <poll.h>

#include "module/state.h"
#include "pelx/tunnel.h"
#include "pelx/tunnel_agent.h"
#include "stream_peer.h"

namespace {

using namespace fuzz;
using namespace fuzz::stream;
using namespace pelx::tunnel;

enum Action : uint8_t {
    kStream,  ///< the bytes as the next bytes of the stream; with kFlag, a packet goes missing before them
    kPeer,    ///< a datagram of the stream's peer: a header and a body, with magic, size and index written in
    kMap,    ///< maps the local port to the port of the first two bytes; the next two answer its verification
    kLocal,  ///< a local connection to the mapped port, which sends the bytes
    kWait,   ///< as many milliseconds as the first byte's low bits, for the tunnel's threads to act
    kActions
};
constexpr uint8_t kFlag = 0x80;

constexpr uint8_t kChannel = 0;
constexpr uint16_t kLocalPort = 18090;
constexpr char kAuthData[] = "agent-secret";
constexpr size_t kMostLocalConnections = 8;

const Wiring kClient{CHARA_PELX_CLIENT, pelx::kPathP2P, {0x81828384, 0x85868788, RANDOM_ID_64_BYTES}, 0x0B03};

bool ended(int32_t sid, uint8_t channel) {
    if (gThreadRunStatus[sid].isUsed != 0 || gP2PTunnelHandler[sid].isUsed != 0) return false;
    const pelx::Lock lock(pelx::rdt::globalLock());
    return pelx::rdt::__RDTInfo_Search(sid, channel) < 0;
}

std::vector<uint8_t> tunnelMessage(uint8_t type, uint8_t channel, pelx::Bytes body = {}) {
    const P2PTunnel_Header header{type, channel, static_cast<uint16_t>(body.size())};
    return joined(pelx::bytesOf(header), body);
}

std::vector<uint8_t> mended(const StreamPeer& peer, pelx::Bytes bytes) {
    pelx::ByteReader reader(bytes);
    const auto head = reader.readPadded<RDTPacketHead_t>();
    return datagram(head.MsgType, head.ID, peer.ownIndex(),
                    bytes.subspan(std::min(bytes.size(), pelx::rdt::kHeaderBytes)));
}

/// Where the stream's bytes stand in the tunnel's messages, as its message reader will read them: an answer
/// that the harness sends goes only where the reader takes it as a message of its own.
class Framing {
public:
    void feed(pelx::Bytes bytes) {
        for (const uint8_t byte : bytes) {
            if (bodyLeft_ > 0) {
                --bodyLeft_;
                continue;
            }
            head_[headHave_++] = byte;
            if (headHave_ < sizeof head_) continue;
            headHave_ = 0;
            bodyLeft_ = parseHeader(pelx::Bytes(head_)).dataLength;
            // The reader ends the session at such a length.
            if (bodyLeft_ > kMaxBody) broken_ = true;
        }
    }
    void gap() { broken_ = true; }
    bool atMessage() const { return !broken_ && headHave_ == 0 && bodyLeft_ == 0; }

private:
    uint8_t head_[sizeof(P2PTunnel_Header)]{};
    size_t headHave_ = 0;
    size_t bodyLeft_ = 0;
    bool broken_ = false;
};

/// The application's side: the attach on its own thread, then its mapping and local connections.
class Agent {
public:
    explicit Agent(StreamPeer& peer) : peer_(peer) {
        connector_ = std::thread([this] {
            result_ = P2PTunnelAgent_Attach_Connect(peer_.sid(), peer_.channel(), kAuthData,
                                                    sizeof kAuthData - 1, &deviceResult_);
            connected_ = true;
        });
    }
    Agent(const Agent&) = delete;
    Agent& operator=(const Agent&) = delete;

    ~Agent() {
        peer_.send(datagram(RDT_MSG_FIN, pelx::rdt::kFinId, peer_.ownIndex()));
        connector_.join();
        if (mapping_ >= 0) P2PTunnelAgent_StopPortMapping(static_cast<uint32_t>(mapping_));
        if (result_ >= 0) P2PTunnelAgent_Disconnect(result_);
        for (const int connection : locals_) close(connection);
        if (!waitUntil([&] { return ended(peer_.sid(), peer_.channel()); }, std::chrono::seconds(20)))
            std::abort();  // a session that never ends
    }

    /// The mapping waits for the answer to its verification, so it is asked for only where the reader will
    /// take that answer.
    void map(pelx::Bytes bytes, const Framing& framing) {
        if (!framing.atMessage() || !open() || mapping_ >= 0) return;
        pelx::ByteReader reader(bytes);
        const auto port = reader.readPadded<uint16_t>();
        const auto answeredPort = reader.readPadded<uint16_t>();
        const auto valid = reader.readPadded<uint8_t>();
        st_P2PTunnelHandler& handler = gP2PTunnelHandler[peer_.sid()];
        std::atomic<bool> mapped{false};
        std::thread mapper([&] {
            mapping_ = P2PTunnelAgent_PortMapping(peer_.sid(), kLocalPort, port);
            mapped = true;
        });
        // The server answers the verification that the mapping asks for, if it asks.
        uint16_t asked = 0;
        waitUntil([&] {
            const pelx::Lock lock(channelLock());
            asked = handler.serverPortVerifyResp.randomId;
            return mapped || asked != 0;
        });
        if (asked != 0) {
            const st_PortVerify answer{asked, answeredPort, valid, 0};
            peer_.sendStream(tunnelMessage(TUNNEL_CMD_PORT_VERIFY_RESP, 0, pelx::bytesOf(answer)));
        }
        mapper.join();
    }

    void connectLocally(pelx::Bytes bytes) {
        if (mapping_ < 0 || locals_.size() == kMostLocalConnections) return;
        const int connection = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        const sockaddr_in mapped{
            .sin_family = AF_INET, .sin_port = htons(kLocalPort), .sin_addr = {htonl(INADDR_LOOPBACK)}};
        if (connection < 0) return;
        locals_.push_back(connection);
        if (connect(connection, reinterpret_cast<const sockaddr*>(&mapped), sizeof mapped) != 0) return;
        if (!bytes.empty()) ::send(connection, bytes.data(), bytes.size(), MSG_NOSIGNAL);
    }

private:
    /// Whether the attach has returned with the session's tunnel, waiting for it when the login answer may
    /// have come.
    bool open() {
        waitUntil([&] { return connected_.load(); }, std::chrono::milliseconds(50));
        return connected_ && result_ >= 0;
    }

    StreamPeer& peer_;
    std::thread connector_;
    std::atomic<bool> connected_{false};
    std::atomic<int32_t> result_{-1};
    int32_t deviceResult_ = 0;
    std::atomic<int32_t> mapping_{-1};
    std::vector<int> locals_;
};

// --- Seeds: the server's side of the tunnel protocol.

std::vector<uint8_t> pass(uint8_t portVerify = 0, uint8_t serviceVerify = 0, uint16_t size = 8) {
    const st_LoginRespInfo3 answer{0, portVerify, 0, serviceVerify, 0};
    return tunnelMessage(TUNNEL_CMD_LOGIN_PASS, 0, pelx::bytesOf(answer).first(size));
}

std::vector<uint8_t> text(std::string_view bytes) {
    return {bytes.begin(), bytes.end()};
}

std::vector<uint8_t> mapTo(uint16_t port, uint16_t answered, uint8_t valid) {
    return joined(pelx::bytesOf(port), pelx::bytesOf(answered), pelx::bytesOf(valid));
}

std::vector<Seed> seeds() {
    const std::vector<uint8_t> wait{5};
    const st_LoginRespInfo3 refusal{-7, 0, 0, 0, 0};
    return {
        {"rejected", InputWriter()
                         .add(kStream, tunnelMessage(TUNNEL_CMD_LOGIN_REJECT, 0, pelx::bytesOf(refusal)))
                         .bytes()},
        {"short-pass", InputWriter().add(kStream, pass(0, 0, 4)).bytes()},
        {"channel", InputWriter()
                        .add(kStream, pass())
                        .add(kMap, mapTo(80, 80, 1))
                        .add(kLocal, text("GET / HTTP/1.0\r\n\r\n"))
                        .add(kWait, wait)
                        .add(kStream, tunnelMessage(TUNNEL_DATA, 1, text("HTTP/1.0 200 OK\r\n\r\n")))
                        .add(kStream, tunnelMessage(TUNNEL_CMD_PAUSE, 1))
                        .add(kStream, tunnelMessage(TUNNEL_CMD_WAKE, 1))
                        .add(kStream, tunnelMessage(TUNNEL_CMD_RESUME, 1))
                        .add(kStream, tunnelMessage(TUNNEL_DATA_END, 1))
                        .add(kWait, wait)
                        .add(kStream, tunnelMessage(TUNNEL_DATA_CLOSE, 1, text("\x02")))
                        .bytes()},
        {"verified", InputWriter()
                         .add(kStream, pass(1, 1))
                         .add(kMap, mapTo(8080, 8080, 1))
                         .add(kLocal, text("x"))
                         .add(kLocal, text(""))
                         .add(kWait, wait)
                         .add(kStream, tunnelMessage(TUNNEL_DATA_CLOSE, 2))
                         .bytes()},
        {"refused", InputWriter()
                        .add(kStream, pass(1))
                        .add(kMap, mapTo(22, 23, 1))
                        .add(kMap, mapTo(22, 22, 0))
                        .add(kStream, tunnelMessage(TUNNEL_CMD_SERVICE_VERIFY_RESP, 0, text("\x01\x02web")))
                        .add(kStream | kFlag, tunnelMessage(TUNNEL_DATA, 9, text("beyond a gap")))
                        .bytes()},
    };
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int* /*argc*/, char*** argv) {
    initialize(*argv, seeds);
    startCore();
    if (P2PTunnelSetConnectionOption(TUNNEL_CONNECT_MANUAL) != 0 || P2PTunnelAgentInitialize(4) != 0)
        std::abort();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    StreamPeer peer(kClient, kChannel);
    Agent agent(peer);
    const int32_t rdtId = peer.awaitStream();
    if (rdtId < 0) std::abort();
    peer.greet();
    if (!peer.awaitCreated(rdtId)) std::abort();
    Framing framing;
    Messages messages(data, size);
    fuzz::Message message;
    while (messages.next(message)) {
        switch (static_cast<Action>((message.selector & ~kFlag) % kActions)) {
            case kStream:
                if ((message.selector & kFlag) != 0) {
                    peer.skipData();
                    framing.gap();
                }
                framing.feed(message.bytes);
                peer.sendStream(message.bytes);
                break;
            case kPeer:
                peer.send(mended(peer, message.bytes));
                break;
            case kMap:
                peer.settle();
                agent.map(message.bytes, framing);
                break;
            case kLocal:
                agent.connectLocally(message.bytes);
                break;
            default:
                peer.settle();
                if (!message.bytes.empty())
                    std::this_thread::sleep_for(std::chrono::milliseconds(message.bytes[0] & 7));
                break;
        }
        peer.settle();
    }
    return 0;
}
